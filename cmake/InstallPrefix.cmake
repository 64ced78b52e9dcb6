# Run by cmake --install before anything else is installed: makes the
# folders above the tree's prefix, and the prefix, that are missing, each
# 0755 whatever the installer's umask (mkdir -m gives the mode at once, with
# no moment in which the folder is open to others), so that every operator
# can reach the tree.
set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
# CMake makes the folders it installs into with each backslash taken for a
# separator, and splits a path at each semicolon as a list: it would lay the
# tree out elsewhere.
if(folder MATCHES "\\\\")
  message(FATAL_ERROR "The tree cannot be installed into ${folder}: cmake --install takes "
                      "the backslash in it for a folder separator")
endif()
if(folder MATCHES ";")
  message(FATAL_ERROR "The tree cannot be installed into ${folder}: cmake --install takes "
                      "the semicolon in it for a list separator")
endif()
get_filename_component(folder "${folder}" ABSOLUTE)
set(missing)
while(NOT EXISTS "${folder}" AND NOT IS_SYMLINK "${folder}")
  list(PREPEND missing "${folder}")
  get_filename_component(above "${folder}" DIRECTORY)
  if(above STREQUAL folder)
    break()
  endif()
  set(folder "${above}")
endwhile()
foreach(folder IN LISTS missing)
  execute_process(COMMAND mkdir -m 0755 -- "${folder}" RESULT_VARIABLE status
                  ERROR_VARIABLE why)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The folder ${folder} cannot be made: ${why}")
  endif()
endforeach()
