# Run by cmake --install before anything else is installed: makes the
# folders above the tree's prefix, and the prefix, that are missing, each
# 0755 whatever the installer's umask (mkdir -m gives the mode at once, with
# no moment in which the folder is open to others), so that every operator
# can reach the tree. A folder above the prefix that was there already is
# left as it is, but one that the group or others may write to (without the
# sticky bit, which keeps each user to their own entries) is named in a
# warning: whoever may write there can move the tree aside and put another
# in its place.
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
get_filename_component(prefixAbove "${folder}" DIRECTORY)
set(missing)
while(NOT EXISTS "${folder}" AND NOT IS_SYMLINK "${folder}")
  list(PREPEND missing "${folder}")
  get_filename_component(above "${folder}" DIRECTORY)
  if(above STREQUAL folder)
    break()
  endif()
  set(folder "${above}")
endwhile()
# From the first folder that is there (above the prefix when the prefix is
# there too) up to the root, every folder was there before this install.
set(open)
if(NOT missing)
  set(above "${prefixAbove}")
else()
  set(above "${folder}")
endif()
set(previous "")
while(NOT above STREQUAL previous)
  if(IS_DIRECTORY "${above}")
    execute_process(COMMAND stat -L -c %a -- "${above}" OUTPUT_VARIABLE mode
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
    # The mode in octal: the last digit is the others', the one before the
    # group's, and a fourth digit from the end holds the sticky bit (1).
    if(status EQUAL 0 AND mode MATCHES "^([0-7]?)[0-7]([0-7])([0-7])$")
      set(special "${CMAKE_MATCH_1}")
      if(special STREQUAL "")
        set(special 0)
      endif()
      math(EXPR writable "(${CMAKE_MATCH_2} | ${CMAKE_MATCH_3}) & 2")
      math(EXPR sticky "${special} & 1")
      if(writable GREATER 0 AND sticky EQUAL 0)
        list(APPEND open "${above} (mode ${mode})")
      endif()
    endif()
  endif()
  set(previous "${above}")
  get_filename_component(above "${above}" DIRECTORY)
endwhile()
if(open)
  list(JOIN open "\n  " named)
  message(WARNING "Folders above the tree that the group or others may write to, who could "
                  "move the tree aside and put another in its place; the install leaves them as "
                  "they are (chmod go-w each one that should be closed):\n  ${named}")
endif()
foreach(folder IN LISTS missing)
  execute_process(COMMAND mkdir -m 0755 -- "${folder}" RESULT_VARIABLE status
                  ERROR_VARIABLE why)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The folder ${folder} cannot be made: ${why}")
  endif()
endforeach()
