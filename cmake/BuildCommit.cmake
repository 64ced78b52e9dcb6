# Run at every build (cmake -P): writes OUTPUT, a header that names the
# commit the build's sources are (git rev-parse HEAD of SOURCE_DIR, with
# "+changes" when tracked files differ from it), and TEXT, the same commit
# as one line, which the install copies into the tree and the tests read.
# Either file is rewritten only when its text changes, so a build of the
# same commit compiles nothing again, and a commit made since the last
# build is named by the next one. COMMIT, when not empty, is taken as it
# stands (sources without their history, as a package builds them); with
# neither, the commit is "unknown".
set(commit "${COMMIT}")
if(commit STREQUAL "")
  set(commit unknown)
  find_program(git git)
  if(git AND EXISTS "${SOURCE_DIR}/.git")
    # The sources are built whoever owns them, so their history is read so
    # too (git refuses another user's repository unless told it is safe).
    set(git "${git}" -c "safe.directory=${SOURCE_DIR}" -C "${SOURCE_DIR}")
    execute_process(COMMAND ${git} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      set(commit "${head}")
      # --no-optional-locks: the look leaves the index as it is, beside a
      # git command the user runs meanwhile.
      execute_process(COMMAND ${git} --no-optional-locks status --porcelain
                              --untracked-files=no
                      OUTPUT_VARIABLE changes RESULT_VARIABLE status ERROR_QUIET)
      if(status EQUAL 0 AND NOT changes STREQUAL "")
        string(APPEND commit "+changes")
      endif()
    endif()
  endif()
endif()
if(NOT commit MATCHES "^[0-9A-Za-z.+_~-]+$")
  message(FATAL_ERROR "The commit \"${commit}\" is not one word of letters, digits and .+_~-")
endif()
# Writes `content` as `file` unless the file holds it already.
function(write_if_changed file content)
  set(old "")
  if(EXISTS "${file}")
    file(READ "${file}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${file}.new" "${content}")
    file(RENAME "${file}.new" "${file}")
  endif()
endfunction()
write_if_changed("${OUTPUT}" "// Made by cmake/BuildCommit.cmake at each build.
#pragma once
#define TAVRO_BUILD_COMMIT \"${commit}\"
")
write_if_changed("${TEXT}" "${commit}\n")
