# Run by cmake --install: installs TEMPLATE as DESTINATION/NAME (0644) below
# the prefix (an absolute DESTINATION: at that place of the system), with
# @VARIABLE@ replaced, where the prefix the install was given is only now
# known. TAVRO_HOME is the prefix as it stands, for a
# comment; TAVRO_SHELL_HOME the prefix as one shell word, for a command a
# comment shows; TAVRO_UNIT_TAVROCTL the tree's tavroctl as a systemd unit's
# command runs it (KIND systemd); TAVRO_LOGROTATE_HOME the prefix written for a
# logrotate file's quoted log name (KIND logrotate). A prefix such a file
# cannot carry leaves it out, with a warning that says why.
set(home "${CMAKE_INSTALL_PREFIX}")
if(home MATCHES "[\n\r\t]")
  message(WARNING "${NAME} is not installed: the prefix holds a control character")
  return()
endif()
# logrotate looks for the braces of a rule before it reads the quotes.
if(KIND STREQUAL "logrotate" AND home MATCHES "[{}]")
  message(WARNING "${NAME} is not installed: a logrotate file cannot name the prefix "
                  "\"${home}\", which holds a { or a }")
  return()
endif()
set(TAVRO_HOME "${home}")
string(REPLACE "'" "'\\''" shell "${home}")
set(TAVRO_SHELL_HOME "'${shell}'")
# Within a logrotate name's double quotes a backslash takes the next byte
# as it is, and the name is then a glob pattern.
string(REGEX REPLACE "([][\\\"*?])" "\\\\\\1" TAVRO_LOGROTATE_HOME "${home}")
# Within a unit's double quotes: C escapes and specifiers (%); a command's
# program takes no variables, so its $ stays as it is. systemd refuses a
# program path with a quote in it: such a tree's tavroctl is run by env, as
# its argument, in which $$ stands for a $; env would take a word with a =
# for a variable, so a prefix with a quote and a = leaves the unit out.
if(KIND STREQUAL "systemd" AND home MATCHES "[\"']" AND home MATCHES "=")
  message(WARNING "${NAME} is not installed: a systemd unit cannot run a program whose path "
                  "holds a quote and a =, as \"${home}\" does")
  return()
endif()
string(REPLACE "\\" "\\\\" unit "${home}")
string(REPLACE "\"" "\\\"" unit "${unit}")
string(REPLACE "%" "%%" unit "${unit}")
if(home MATCHES "[\"']")
  string(REPLACE "$" "$$" unit "${unit}")
  set(TAVRO_UNIT_TAVROCTL "/usr/bin/env \"${unit}/bin/tavroctl\"")
else()
  set(TAVRO_UNIT_TAVROCTL "\"${unit}/bin/tavroctl\"")
endif()
file(READ "${TEMPLATE}" text)
# The values SET gave go in first, so that the tree's paths they name are
# replaced with the template's own.
foreach(variable IN LISTS SET_NAMES)
  string(REPLACE "@${variable}@" "${${variable}}" text "${text}")
endforeach()
string(CONFIGURE "${text}" text @ONLY)
include("${CMAKE_CURRENT_LIST_DIR}/InstallText.cmake")
if(IS_ABSOLUTE "${DESTINATION}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${DESTINATION}")
endif()
tavro_install_text("${DESTINATION}" "${NAME}" "${text}" KEEP_UNCHANGED)
