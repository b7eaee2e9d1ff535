# The dev server's pure logic (no Qt): included from tests/CMakeLists.txt so
# native_tests (and its sanitizer builds) cover it, and from this directory's
# CMakeLists.txt for the server itself.
if(NOT TARGET palomir_devserver_core)
  add_library(palomir_devserver_core STATIC
    ${CMAKE_CURRENT_LIST_DIR}/code_source.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json_scan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signaling.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_api.cpp
  )
  target_include_directories(palomir_devserver_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(palomir_devserver_core PUBLIC palomir_common)
endif()
if(TARGET native_tests)
  target_link_libraries(native_tests PRIVATE palomir_devserver_core)
endif()
