# Included by the install's scripts: tavro_install_text(FOLDER NAME TEXT
# [KEEP_UNCHANGED]) installs TEXT as FOLDER/NAME below the prefix (an
# absolute FOLDER: at that place of the system), 0644 whatever the umask.
# With KEEP_UNCHANGED, a file that holds TEXT already is left as it is but
# for its mode ("Up-to-date"): systemd takes a unit file written anew for a
# changed one, which would want a daemon-reload.
# The text is written first in a folder of its own beside its place, which
# only the installer may enter (mktemp -d makes it 0700), and installed from
# there: nothing is written into the build, which the installer need not
# own, and no other user can open the text while its mode is still the
# umask's. It is renamed into place, and named on an "Installing" line and
# in the install's list of files, as every other file of the tree.
function(tavro_install_text folder name text)
  if(IS_ABSOLUTE "${folder}")
    set(place "${folder}")
  else()
    set(place "${CMAKE_INSTALL_PREFIX}/${folder}")
  endif()
  # As file(INSTALL) names it, in the install's list too: a DESTDIR that
  # ends in "/" leaves no "//" in it.
  string(REGEX REPLACE "/+" "/" installed "$ENV{DESTDIR}${place}/${name}")
  if(ARGN STREQUAL "KEEP_UNCHANGED" AND EXISTS "${installed}" AND NOT IS_SYMLINK "${installed}"
     AND NOT IS_DIRECTORY "${installed}")
    file(READ "${installed}" old)
    if(old STREQUAL text)
      file(CHMOD "${installed}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      message(STATUS "Up-to-date: ${installed}")
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${installed}")
      set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
      return()
    endif()
  endif()
  execute_process(COMMAND mktemp -d -- "$ENV{DESTDIR}${place}/.${name}.XXXXXXXX"
                  OUTPUT_VARIABLE staging OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_VARIABLE why)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${place}/${name} cannot be made: ${why}")
  endif()
  file(WRITE "${staging}/${name}" "${text}")
  file(CHMOD "${staging}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # Renamed into place, not copied by file(INSTALL), which takes a file
  # whose time is within a second of the installed one's for the same and
  # would keep a changed text out; the rename also replaces the file whole.
  message(STATUS "Installing: ${installed}")
  file(RENAME "${staging}/${name}" "${installed}" RESULT renamed)
  file(REMOVE_RECURSE "${staging}")
  if(NOT renamed EQUAL 0)
    message(FATAL_ERROR "${place}/${name} cannot be made: ${renamed}")
  endif()
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${installed}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
