# Run by cmake --install after everything else is installed: the tree's own
# record of what it holds, share/tavro/release (the release and the commit
# its build was made from, as the programs' --version names them) and
# share/tavro/installed-files (every file this install laid out, one path a
# line, these two among them), which going back to an earlier build
# compares with that build's list. The record is written last: a tree whose
# record is missing, or older than its files, is one whose install did not
# end. BUILD is the build's folder and VERSION the project's version.
include("${CMAKE_CURRENT_LIST_DIR}/InstallText.cmake")
file(READ "${BUILD}/tavro-commit.txt" commit)
string(STRIP "${commit}" commit)
tavro_install_text(share/tavro release "Tavro ${VERSION}, commit ${commit}\n")
set(tree "${CMAKE_INSTALL_PREFIX}")
if(tree MATCHES "[\n\r]")
  message(WARNING "share/tavro/installed-files is not installed: the prefix holds a line break, "
                  "which the record's one path a line cannot carry")
else()
  set(paths "${tree}/share/tavro/installed-files")
  # Without the staging folder a package is laid out in, as CMake joins it
  # to each path: a slash that ends it (debhelper's) is not doubled there.
  string(REGEX REPLACE "/+$" "" staging "$ENV{DESTDIR}")
  string(LENGTH "${staging}" length)
  foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    if(length GREATER 0)
      string(FIND "${path}" "${staging}/" at)
      if(at EQUAL 0)
        string(SUBSTRING "${path}" ${length} -1 path)
      endif()
    endif()
    list(APPEND paths "${path}")
  endforeach()
  list(REMOVE_DUPLICATES paths)
  list(SORT paths)
  list(JOIN paths "\n" text)
  tavro_install_text(share/tavro installed-files "${text}\n")
endif()
# CMake writes its own list of the files into the build's folder once this
# script ends; an installer who may not write there (a build shared by
# others) would get a failure of an install that is whole. The tree's record
# stands in for it then: TAVRO_BUILD_MANIFEST_UNWRITABLE tells the caller
# to end the install's script before CMake's write.
set(TAVRO_BUILD_MANIFEST_UNWRITABLE OFF)
set(manifest "${BUILD}/install_manifest.txt")
if(EXISTS "${manifest}")
  execute_process(COMMAND test -w "${manifest}" RESULT_VARIABLE writable)
else()
  execute_process(COMMAND test -w "${BUILD}" RESULT_VARIABLE writable)
endif()
if(NOT writable EQUAL 0)
  message(STATUS "The build's install_manifest.txt is left as it is (${BUILD} is not yours to "
                 "write): ${tree}/share/tavro/installed-files lists the files")
  set(TAVRO_BUILD_MANIFEST_UNWRITABLE ON)
endif()
# A unit of this tree that systemd runs (linked from systemd's own folder,
# or the installer's) goes on running the build it started with: what to
# run now, in the upgrade's order (README.md), is said once the tree is
# whole. A staged install (DESTDIR, a package) leaves that to the package.
if("$ENV{DESTDIR}" STREQUAL "")
  set(config "$ENV{XDG_CONFIG_HOME}")
  if(NOT config MATCHES "^/")
    set(config "$ENV{HOME}/.config")
  endif()
  foreach(kind system user)
    if(kind STREQUAL "system")
      set(folder /etc/systemd/system)
      set(user "")
    else()
      set(folder "${config}/systemd/user")
      set(user "--user ")
    endif()
    set(unit "${tree}/lib/systemd/${kind}/tavro-platform.service")
    set(link "${folder}/tavro-platform.service")
    if(NOT IS_SYMLINK "${link}" OR NOT EXISTS "${unit}")
      continue()
    endif()
    file(READ_SYMLINK "${link}" target)
    if(NOT target STREQUAL unit)
      continue()
    endif()
    message(NOTICE "systemd runs this tree's unit ${unit} (linked as ${link}); its manager and "
                   "services run the build they started with until the unit starts again. With "
                   "the unit stopped before this install (systemctl ${user}stop "
                   "tavro-platform.service), as README.md's upgrade order says, run now:\n"
                   "  systemctl ${user}daemon-reload\n"
                   "  systemctl ${user}start tavro-platform.service\n"
                   "(where the unit has a reload and its file did not change, systemctl "
                   "${user}reload tavro-platform.service alone takes the new build into its "
                   "manager, the services running on), rather than starting the service by hand (TavroService -start), which would "
                   "leave the unit's manager on the old build.")
  endforeach()
endif()
