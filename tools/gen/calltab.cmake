# gen_calltab, and the handler stubs and x86calltab rows it writes from the project's operation
# enumeration into ${X86_GEN_DIR}/calltab.inc (compiled into x86core).
add_library(calltab_text STATIC ${CMAKE_CURRENT_LIST_DIR}/calltab_text.cpp)
target_include_directories(calltab_text PUBLIC ${CMAKE_CURRENT_LIST_DIR})

add_executable(gen_calltab ${CMAKE_CURRENT_LIST_DIR}/gen_calltab.cpp)
target_link_libraries(gen_calltab PRIVATE calltab_text gen_console)
install(TARGETS gen_calltab RUNTIME DESTINATION bin)

set(X86_CALLTAB_ENUM ${PROJECT_SOURCE_DIR}/vm/tables/ops.h)
set(X86_CALLTAB_TEXT ${X86_GEN_DIR}/calltab.inc)
add_custom_command(
  OUTPUT ${X86_CALLTAB_TEXT}
  COMMAND gen_calltab < ${X86_CALLTAB_ENUM} > ${X86_CALLTAB_TEXT}.tmp
  COMMAND ${CMAKE_COMMAND} -E rename ${X86_CALLTAB_TEXT}.tmp ${X86_CALLTAB_TEXT}
  DEPENDS gen_calltab ${X86_CALLTAB_ENUM}
  COMMENT "Writing the handler stubs and x86calltab rows"
  VERBATIM)
add_custom_target(x86_gen_calltab ALL DEPENDS ${X86_CALLTAB_TEXT})
set(X86_CALLTAB_TEXT ${X86_CALLTAB_TEXT} PARENT_SCOPE)
