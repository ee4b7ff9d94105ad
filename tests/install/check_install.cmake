# Installs the build into a fresh prefix and builds and runs examples/embed.c against it as a
# C-only project, once through the CMake package and once through pkg-config.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DEMBED_SOURCE=... -DAPPS_DIR=... -DGENERATOR=...
#         -DC_COMPILER=... [-DREMOVE=header|library|cmake-package|pkgconfig-file]
#         -P check_install.cmake
#
# With REMOVE that piece is deleted from the installed tree before the consumers run, and the
# check passes only if every consumer that needs the piece then fails to build.
cmake_minimum_required(VERSION 3.20)

function(fail)
  message(FATAL_ERROR "install check: ${ARGV}")
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  fail("cmake --install failed:\n${out}")
endif()

# The layout: the two programs on PATH, the tools beside them under libexec, the manual page.
file(GLOB on_path RELATIVE "${prefix}/bin" "${prefix}/bin/*")
if(NOT on_path STREQUAL "x86run;x86vm")
  fail("bin/ holds '${on_path}', not x86run and x86vm alone")
endif()
foreach(tool gen_modrm gen_gD8 gen_blank gen_calltab asmmerge)
  if(NOT EXISTS "${prefix}/libexec/x86vm/${tool}")
    fail("libexec/x86vm/${tool} is missing")
  endif()
endforeach()
if(NOT EXISTS "${prefix}/share/man/man1/x86vm.1")
  fail("share/man/man1/x86vm.1 is missing")
endif()

set(pieces_header "${prefix}/include/x86vm/vm.h")
set(pieces_library "${prefix}/lib/libx86core.a")
set(pieces_cmake-package "${prefix}/lib/cmake/x86core")
set(pieces_pkgconfig-file "${prefix}/lib/pkgconfig/x86core.pc")
# The consumers that cannot build without each piece.
set(needs_header cmake pkgconfig)
set(needs_library cmake pkgconfig)
set(needs_cmake-package cmake)
set(needs_pkgconfig-file pkgconfig)
if(DEFINED REMOVE)
  if(NOT DEFINED pieces_${REMOVE})
    fail("unknown piece '${REMOVE}'")
  endif()
  if(NOT EXISTS "${pieces_${REMOVE}}")
    fail("${pieces_${REMOVE}} was not installed")
  endif()
  file(REMOVE_RECURSE "${pieces_${REMOVE}}")
endif()

# Configures, builds and runs one consumer; stores TRUE in `ok` when all of it worked and the
# program printed what the example prints.
function(consume name ok)
  set(build "${WORK_DIR}/${name}")
  set(log "")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${prefix}/lib/pkgconfig"
            "PKG_CONFIG_LIBDIR=${prefix}/lib/pkgconfig"
            "${CMAKE_COMMAND}" -S "${APPS_DIR}/${name}_app" -B "${build}" -G "${GENERATOR}"
            "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_PREFIX_PATH=${prefix}"
            -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "-DEMBED_SOURCE=${EMBED_SOURCE}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(APPEND log "${out}")
  if(status EQUAL 0)
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    string(APPEND log "${out}")
  endif()
  if(status EQUAL 0)
    execute_process(COMMAND "${build}/app" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    string(APPEND log "${out}")
    if(status EQUAL 0 AND NOT out MATCHES "ebx=000011C5\nbyte at 2000:11C5 = C5\nclosed\n")
      set(status "wrong output")
    endif()
  endif()
  if(status EQUAL 0)
    set(${ok} TRUE PARENT_SCOPE)
  else()
    set(${ok} FALSE PARENT_SCOPE)
    message(STATUS "${name} consumer: ${status}\n${log}")
  endif()
endfunction()

foreach(consumer cmake pkgconfig)
  consume(${consumer} ok)
  if(DEFINED REMOVE AND consumer IN_LIST needs_${REMOVE})
    if(ok)
      fail("the ${consumer} consumer built and ran without the ${REMOVE}")
    endif()
  elseif(NOT ok)
    fail("the ${consumer} consumer did not build or run (log above)")
  endif()
endforeach()
