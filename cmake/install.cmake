# The installed tree:
#   bin/x86vm                          the disassembler
#   bin/x86run                         DOS programs, option ROMs and BIOS images on the core
#   include/x86vm/vm.h                 the embedding header (#include <x86vm/vm.h>)
#   lib/libx86core.a                   the machine core, complete: x86tables and x86asm inside
#   lib/cmake/x86core/                 find_package(x86core CONFIG), target x86core::x86core
#   lib/pkgconfig/x86core.pc           pkg-config --cflags --libs x86core
#   libexec/x86vm/                     the build-time tools, off PATH
#   share/man/man1/x86vm.1             the manual page
include(CMakePackageConfigHelpers)

set(X86_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/x86core)
set(X86_INSTALL_TOOLDIR ${CMAKE_INSTALL_LIBEXECDIR}/${PROJECT_NAME})

# Embedders write <x86vm/vm.h>, in the build tree as in the installed one.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/include/x86vm/vm.h
     CONTENT "#include \"${PROJECT_SOURCE_DIR}/vm/core/vm.h\"\n")
target_include_directories(x86core INTERFACE $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/include>)

# One archive for embedders: x86core's objects and those of the libraries it links, so that
# linking x86core alone resolves everything of this project.
add_library(x86core_installed STATIC
  $<TARGET_OBJECTS:x86core> $<TARGET_OBJECTS:x86tables> $<TARGET_OBJECTS:x86asm>)
set_target_properties(x86core_installed PROPERTIES
  OUTPUT_NAME x86core
  LINKER_LANGUAGE CXX
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/installed/lib)

# What a program in any language must link besides the archive: the C++ runtime (the core
# uses exceptions and the guards of function-local statics), and the sanitizer runtimes when
# the build has them.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_FLAGS MATCHES "-stdlib=libc\\+\\+")
  set(X86CORE_CXX_RUNTIME c++)
else()
  set(X86CORE_CXX_RUNTIME stdc++)
endif()
set(X86CORE_LINK_LIBRARIES ${X86CORE_CXX_RUNTIME})
set(X86CORE_LINK_OPTIONS)
if(X86_SANITIZE)
  set(X86CORE_LINK_OPTIONS -fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    list(APPEND X86CORE_LINK_OPTIONS -fsanitize-link-c++-runtime)
  endif()
endif()
list(TRANSFORM X86CORE_LINK_LIBRARIES PREPEND "-l" OUTPUT_VARIABLE X86CORE_PC_LIBS)
list(JOIN X86CORE_PC_LIBS " " X86CORE_PC_LIBS)
list(JOIN X86CORE_LINK_OPTIONS " " X86CORE_PC_LINK_OPTIONS)
string(STRIP "${X86CORE_PC_LIBS} ${X86CORE_PC_LINK_OPTIONS}" X86CORE_PC_LIBS_ALL)

# The pkg-config file finds the prefix from its own place, so that the tree can move.
file(RELATIVE_PATH X86_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" X86_PC_TO_PREFIX "${X86_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/x86core.pc.in ${CMAKE_BINARY_DIR}/installed/x86core.pc @ONLY)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/x86coreConfig.cmake.in
  ${CMAKE_BINARY_DIR}/installed/x86coreConfig.cmake
  INSTALL_DESTINATION ${X86_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/installed/x86coreConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)

install(TARGETS x86core_installed ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS x86run RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/vm/core/vm.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/x86vm)
install(FILES ${CMAKE_BINARY_DIR}/installed/x86coreConfig.cmake
              ${CMAKE_BINARY_DIR}/installed/x86coreConfigVersion.cmake
        DESTINATION ${X86_INSTALL_CMAKEDIR})
install(FILES ${CMAKE_BINARY_DIR}/installed/x86core.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES ${PROJECT_SOURCE_DIR}/x86vm.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The build-time tools: their folders are read without their own install rules (which name
# bin), and they go here instead, off PATH. Built with everything, since the install takes them.
set(X86_BUILD_TOOLS)
foreach(folder tools/gen tools/asmmerge)
  get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND X86_BUILD_TOOLS ${target})
    endif()
  endforeach()
endforeach()
add_custom_target(x86_build_tools ALL)
add_dependencies(x86_build_tools ${X86_BUILD_TOOLS})
install(TARGETS ${X86_BUILD_TOOLS} RUNTIME DESTINATION ${X86_INSTALL_TOOLDIR})
