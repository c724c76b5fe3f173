# kavri::handler_api: the handler library's contract, handler_api.h, for a
# handler library built in the same CMake build as kavri (a host's, or the
# stand-ins'). Its include directory holds that header alone, a copy made at
# configure time: kavri/ also holds the module's own sources and internal
# header, which are none of a handler library's business.
#
#   target_link_libraries(zebdochandler PRIVATE kavri::handler_api)
#
# Included by kavri's CMakeLists.txt, and by testing/CMakeLists.txt when it
# is built on its own.
include_guard(GLOBAL)

set(_kavri_handler_api_dir "${CMAKE_CURRENT_BINARY_DIR}/kavri_handler_api/include")
configure_file("${CMAKE_CURRENT_LIST_DIR}/../kavri/handler_api.h"
               "${_kavri_handler_api_dir}/handler_api.h" COPYONLY)
add_library(kavri_handler_api INTERFACE)
add_library(kavri::handler_api ALIAS kavri_handler_api)
target_include_directories(kavri_handler_api INTERFACE "$<BUILD_INTERFACE:${_kavri_handler_api_dir}>")
unset(_kavri_handler_api_dir)
