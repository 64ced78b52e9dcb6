# Helpers that declare libraries, programs, tests and fuzz targets the same
# way everywhere. Every target of the project's own code goes through one of
# them, so it gets the project's warnings (errors with WERROR=ON).
find_package(GTest REQUIRED)
include(GoogleTest)

# The warnings every target of the project's own code is built with.
add_library(tavro_warnings INTERFACE)
target_compile_options(tavro_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wconversion
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual -Wold-style-cast>
  # clang's -Wconversion also warns on every change of signedness; gcc's does not.
  $<$<CXX_COMPILER_ID:Clang>:-Wno-sign-conversion>)
if(WERROR)
  target_compile_options(tavro_warnings INTERFACE -Werror)
endif()

# tavro_library(NAME STATIC|SHARED|INTERFACE [SOURCES src...]
#               [PUBLIC lib...] [PRIVATE lib...])
# A library of the project, also known as tavro::NAME. Sources may be added
# later with target_sources.
function(tavro_library name kind)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} ${kind} ${L_SOURCES})
  add_library(tavro::${name} ALIAS ${name})
  if(kind STREQUAL "INTERFACE")
    target_link_libraries(${name} INTERFACE ${L_PUBLIC})
    return()
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE} tavro_warnings)
endfunction()

# tavro_executable(NAME SOURCES src... [LIBS lib...])
# A program of the project (a deliverable or a helper program of the tests).
function(tavro_executable name)
  cmake_parse_arguments(E "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${E_SOURCES})
  target_link_libraries(${name} PRIVATE ${E_LIBS} tavro_warnings)
endfunction()

# tavro_test_program(NAME SOURCES src... [LIBS lib...])
# A helper program that only tests run (a peer, a child, a small service);
# its sources live under testing/. Nothing is built when BUILD_TESTING is off.
function(tavro_test_program name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  tavro_executable(${name} SOURCES ${P_SOURCES} LIBS ${P_LIBS})
endfunction()

# Test code is built for speed of building: no optimisation, line tables
# for its debug information (all a failure's stack needs), and the
# GoogleTest and GoogleMock headers compiled once, in the precompiled header
# of tavro_gtest_pch, which every test program reuses. The library code under
# test keeps its optimisation; the sanitizer flags apply to both.
if(BUILD_TESTING)
  set(TAVRO_TEST_CODE_OPTIONS -O0 -g1)
  file(WRITE ${PROJECT_BINARY_DIR}/tavro_gtest_pch.cpp "int main() { return 0; }\n")
  add_executable(tavro_gtest_pch EXCLUDE_FROM_ALL ${PROJECT_BINARY_DIR}/tavro_gtest_pch.cpp)
  target_link_libraries(tavro_gtest_pch PRIVATE GTest::gtest GTest::gmock tavro_warnings)
  target_compile_options(tavro_gtest_pch PRIVATE ${TAVRO_TEST_CODE_OPTIONS})
  target_precompile_headers(tavro_gtest_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endif()

# The tests that take the director's fixed ports (9292 and 9293) are started
# by TAVRO_OWN_LOOPBACK, which decides as the test runs: where the machine
# lets a process have a network namespace of its own, the test runs in one
# (its own loopback, so its own ports), side by side with the others (a lock
# made them a chain longer than all the other tests together); where it
# does not, the test holds a file lock of the build while it runs. Where the
# machine that configures allows no namespace either, they hold the CTest
# lock tavro_ports too, so that none waits for another within its time-out.
set(TAVRO_PORTS_LOCK tavro_ports)
set(TAVRO_OWN_LOOPBACK "")
set(TAVRO_PORTS_CTEST_LOCK OFF)
if(BUILD_TESTING)
  set(TAVRO_OWN_LOOPBACK sh ${PROJECT_SOURCE_DIR}/testing/own-loopback.sh
                         ${PROJECT_BINARY_DIR}/tavro_ports.lock)
  execute_process(COMMAND unshare -n sh -c "ip link set lo up" RESULT_VARIABLE status
                  OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(TAVRO_PORTS_CTEST_LOCK ON)
  endif()
endif()

# tavro_fixed_ports(TEST...)
# Marks tests that take the director's fixed ports, registered by add_test
# with ${TAVRO_OWN_LOOPBACK} before their command: the label tavro_ports,
# and the CTest lock where the configuring machine allows no namespace.
function(tavro_fixed_ports)
  set_property(TEST ${ARGN} APPEND PROPERTY LABELS ${TAVRO_PORTS_LOCK})
  if(TAVRO_PORTS_CTEST_LOCK)
    set_property(TEST ${ARGN} PROPERTY RESOURCE_LOCK ${TAVRO_PORTS_LOCK})
  endif()
endfunction()

# tavro_test(NAME SOURCES src... [LIBS lib...] [DEFINITIONS def...]
#            [DEPENDS target...] [LOCK resource [WITHOUT_LOCK filter]]
#            [TIMEOUT s] [COST s])
# Builds one GoogleTest program and registers each of its cases with CTest.
# Every case runs in its own process with a fresh platform state directory
# (see testing/TestMain.cpp). DEFINITIONS are the program's compile
# definitions (paths of the programs and files it uses); DEPENDS are the
# targets that must be built before it runs. The cases hold the CTest
# resource LOCK while they run, except those that the GoogleTest filter
# WITHOUT_LOCK (Suite.Case:Suite.*) names. COST is about the seconds of the
# program's longest case, so that ctest starts its cases first even before
# it has timed a run. Nothing is built when BUILD_TESTING is off.
function(tavro_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "LOCK;WITHOUT_LOCK;TIMEOUT;COST" "SOURCES;LIBS;DEFINITIONS;DEPENDS"
                        ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # A test that links the library's transport or a library above it runs
  # with the library's seams filled (JexLinkSetUp in its main).
  set(main tavro_test_main)
  foreach(lib IN LISTS T_LIBS)
    if(lib IN_LIST TAVRO_SEAMED_LIBRARIES)
      set(main tavro_jexlink_test_main)
    endif()
  endforeach()
  # Each test carries the label of the folder that declares it (platform,
  # jexlink/session, ...), and those of the folders above it that declare
  # tests, so that a run can pick a library: ctest -L '^platform$'.
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  get_property(labels DIRECTORY PROPERTY LABELS)
  if(NOT folder IN_LIST labels)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${folder})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${main} GTest::gtest GTest::gmock
                        tavro_warnings)
  target_compile_options(${name} PRIVATE ${TAVRO_TEST_CODE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM tavro_gtest_pch)
  if(T_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_COST)
    list(APPEND props COST ${T_COST})
  endif()
  if(TSAN)
    # What the Java VM and glibc's resolver do uninstrumented is not this
    # system's race; a report fails the test.
    list(APPEND props ENVIRONMENT
         "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/tsan.supp:halt_on_error=1")
  endif()
  # The tests of the library, for the builds that run only those (the
  # ThreadSanitizer build): the target jexlink_tests builds them all.
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/jexlink(/|$)")
    set_property(GLOBAL APPEND PROPERTY TAVRO_JEXLINK_TESTS ${name})
  endif()
  # Cases on the fixed ports each run in a network namespace of their own,
  # or under the build's file lock, as TAVRO_OWN_LOOPBACK finds when they run.
  set(lock RESOURCE_LOCK ${T_LOCK})
  if(T_LOCK STREQUAL TAVRO_PORTS_LOCK AND TAVRO_OWN_LOOPBACK)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${TAVRO_OWN_LOOPBACK})
    if(NOT TAVRO_PORTS_CTEST_LOCK)
      set(lock "")
    endif()
  endif()
  set(filter "")
  if(T_LOCK AND T_WITHOUT_LOCK)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${T_WITHOUT_LOCK}"
                         PROPERTIES ${props})
    set(filter "-${T_WITHOUT_LOCK}")
  endif()
  if(T_LOCK)
    # The lock's name is also a label, so a run can pick or leave out the
    # tests that hold it (ctest -L / -LE).
    list(APPEND props ${lock} LABELS ${T_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${filter}" PROPERTIES ${props})
endfunction()

# The libraries whose code reaches the library's seams (JexSeams): the
# transport and every library that stands on it. Their tests' main fills the
# seams; a program that links one calls JexLinkSetUp itself.
set(TAVRO_SEAMED_LIBRARIES jextransport jexendpoints jexroutes jexgateway jexsession jexmessages jexcli jexmail jexsra jexmodem
    tavro_fakemodemdaemon)

# tavro_fuzz(NAME [LIBS lib...])
# A fuzz target fuzz/NAME.cpp for a decoder of untrusted input. With FUZZ=ON
# (clang) it is a libFuzzer program; otherwise it is linked with a replay
# main. Either way its seed corpus fuzz/corpus/NAME runs as a test, so the
# sanitizer build replays it.
function(tavro_fuzz name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(${name} ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp
                 ${PROJECT_SOURCE_DIR}/fuzz/PrivateState.cpp)
  target_link_libraries(${name} PRIVATE ${F_LIBS} tavro_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_compile_definitions(${name} PRIVATE TAVRO_LIBFUZZER=1)
    # The target's own set-up and helpers are not what it fuzzes.
    set(ignore ${PROJECT_SOURCE_DIR}/fuzz/coverage-ignore.txt)
    target_compile_options(${name} PRIVATE -fsanitize-coverage-ignorelist=${ignore})
    set_source_files_properties(${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp TARGET_DIRECTORY ${name}
                                PROPERTIES OBJECT_DEPENDS ${ignore})
    # libFuzzer replays every input of the corpus once (-runs=0). The first
    # folder it is given is the one it would write to: an empty one of the
    # build, so the corpus is only read. A corpus it finds empty fails.
    if(BUILD_TESTING)
      set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus-out)
      file(MAKE_DIRECTORY ${out})
      add_test(NAME ${name}.corpus COMMAND ${name} -runs=0 ${out} ${corpus})
      set_tests_properties(${name}.corpus PROPERTIES TIMEOUT 300
                           FAIL_REGULAR_EXPRESSION "A corpus is not provided")
    endif()
    return()
  endif()
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/FuzzReplayMain.cpp)
  if(BUILD_TESTING)
    add_test(NAME ${name}.corpus COMMAND ${name} ${corpus})
    set_tests_properties(${name}.corpus PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# tavro_install(PROGRAMS target... | LIBRARIES target...)
# Lays a deliverable out in an installation tree (cmake --install BUILD
# --prefix HOME): programs in bin/, the shared libraries the Java director
# loads (and the platform layer they and the programs stand on) in
# common/share/, the directory the tree's library path names. Each finds the
# libraries beside it through a run path relative to itself, so nothing
# installed depends on the build tree or LD_LIBRARY_PATH.
function(tavro_install)
  cmake_parse_arguments(I "" "" "PROGRAMS;LIBRARIES" ${ARGN})
  foreach(target IN LISTS I_PROGRAMS)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../common/share")
    install(TARGETS ${target} RUNTIME DESTINATION bin)
    set_property(GLOBAL APPEND PROPERTY TAVRO_INSTALL_INPUTS $<TARGET_FILE:${target}>)
  endforeach()
  foreach(target IN LISTS I_LIBRARIES)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${target} LIBRARY DESTINATION common/share)
    set_property(GLOBAL APPEND PROPERTY TAVRO_INSTALL_INPUTS $<TARGET_FILE:${target}>)
  endforeach()
endfunction()

# tavro_install_configured(TEMPLATE DESTINATION NAME [KIND logrotate|systemd] [SET VAR=VALUE...])
# Installs TEMPLATE (a file of the calling folder) as DESTINATION/NAME, 0644,
# with @VAR@ replaced by the values SET gives and by the tree's own paths,
# which are known only when cmake --install runs (its --prefix):
# cmake/InstallConfigured.cmake says which. A SET value may name those paths
# too. An absolute DESTINATION is a place of the system's, outside the tree.
function(tavro_install_configured template destination name)
  cmake_parse_arguments(C "" "KIND" "SET" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TAVRO_INSTALL_INPUTS
               ${CMAKE_CURRENT_SOURCE_DIR}/${template})
  set(code "")
  set(names "")
  foreach(pair IN LISTS C_SET)
    string(REGEX MATCH "^([A-Z_]+)=(.*)$" ignored "${pair}")
    string(APPEND code "set(${CMAKE_MATCH_1} [==[${CMAKE_MATCH_2}]==])\n")
    list(APPEND names ${CMAKE_MATCH_1})
  endforeach()
  string(APPEND code "set(SET_NAMES [==[${names}]==])\n")
  install(CODE "${code}
    set(TEMPLATE [==[${CMAKE_CURRENT_SOURCE_DIR}/${template}]==])
    set(DESTINATION [==[${destination}]==])
    set(NAME [==[${name}]==])
    set(KIND [==[${C_KIND}]==])
    include([==[${PROJECT_SOURCE_DIR}/cmake/InstallConfigured.cmake]==])")
endfunction()
