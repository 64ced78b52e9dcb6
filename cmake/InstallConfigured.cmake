# Run by cmake --install: installs TEMPLATE as DESTINATION/NAME (0644) below
# the prefix, with @VARIABLE@ replaced, where the prefix the install was
# given is only now known. TAVRO_UNIT_BIN is the tree's bin/ written for a
# systemd unit's quoted command; TAVRO_HOME the prefix as it stands, for a
# file that cannot quote it (KIND logrotate): a prefix such a file cannot
# carry leaves it out, with a warning that says why. STAGING is a folder of
# the build where the text is made first.
set(home "${CMAKE_INSTALL_PREFIX}")
if(home MATCHES "[\n\r\t]")
  message(WARNING "${NAME} is not installed: the prefix holds a control character")
  return()
endif()
if(KIND STREQUAL "logrotate" AND home MATCHES "[][\"\\\\*?{}]")
  message(WARNING "${NAME} is not installed: a logrotate file cannot name the prefix "
                  "\"${home}\", which holds one of \" \\ * ? [ ] { }")
  return()
endif()
set(TAVRO_HOME "${home}")
# Within a unit's double quotes: C escapes and specifiers (%); a command's
# program takes no variables, so its $ stays as it is.
string(REPLACE "\\" "\\\\" unit "${home}")
string(REPLACE "\"" "\\\"" unit "${unit}")
string(REPLACE "%" "%%" unit "${unit}")
set(TAVRO_UNIT_BIN "${unit}/bin")
# One file a run, so that installs into several prefixes at once do not
# mix their texts.
string(RANDOM LENGTH 16 run)
set(made "${STAGING}/${NAME}.${run}")
file(READ "${TEMPLATE}" text)
file(CONFIGURE OUTPUT "${made}" CONTENT "${text}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${DESTINATION}" TYPE FILE RENAME "${NAME}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${made}")
file(REMOVE "${made}")
