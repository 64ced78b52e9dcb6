# Run by cmake --install before anything else: what would make the install
# fail halfway is found before anything is made, and the install ends there
# saying what it found. BUILD is the build's folder, whose install-inputs.txt
# lists the files the install reads from it (the programs and libraries,
# the texts it configures, the build's commit); FOLDERS the tree's folders.
# Every one of them must be there and readable (a build not yet built, or
# one whose files the installer may not read, fails so), and every folder of
# the tree that is there already must be the installer's to write.
file(STRINGS "${BUILD}/install-inputs.txt" inputs)
set(unreadable)
foreach(input IN LISTS inputs)
  execute_process(COMMAND test -r "${input}" RESULT_VARIABLE readable)
  if(NOT readable EQUAL 0)
    list(APPEND unreadable "${input}")
  endif()
endforeach()
if(unreadable)
  list(JOIN unreadable "\n  " named)
  message(FATAL_ERROR "Nothing is installed: these files of the build are missing or cannot be "
                      "read (build it first: cmake --build ${BUILD}):\n  ${named}")
endif()
set(closed)
foreach(folder IN LISTS FOLDERS)
  set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${folder}")
  if(IS_DIRECTORY "${path}")
    execute_process(COMMAND test -w "${path}" RESULT_VARIABLE writable)
    if(NOT writable EQUAL 0)
      list(APPEND closed "${path}")
    endif()
  endif()
endforeach()
if(closed)
  list(JOIN closed "\n  " named)
  message(FATAL_ERROR "Nothing is installed: these folders of the tree are not yours to write "
                      "(install as the user who installed the tree):\n  ${named}")
endif()
