# The fake Forgejo server: a library for tests and a standalone program for
# demos and end-to-end runs.
add_library(fake_forgejo ${CMAKE_CURRENT_LIST_DIR}/fake_forgejo.cc)
orvik_settings(fake_forgejo)
target_include_directories(fake_forgejo PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(fake_forgejo
  PUBLIC orvik_fake_http
  PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(fake_forgejo PUBLIC
  FAKE_FORGEJO_SAMPLE_DIR="${CMAKE_CURRENT_LIST_DIR}/fake_forgejo_data")

add_executable(fake_forgejo_server ${CMAKE_CURRENT_LIST_DIR}/fake_forgejo_server.cc)
orvik_settings(fake_forgejo_server)
target_link_libraries(fake_forgejo_server PRIVATE fake_forgejo)

orvik_test(fake_forgejo_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_forgejo_test.cc
  LIBS orvik_fake_http nlohmann_json::nlohmann_json)
target_compile_definitions(fake_forgejo_test PRIVATE
  FAKE_FORGEJO_SERVER="$<TARGET_FILE:fake_forgejo_server>")
add_dependencies(fake_forgejo_test fake_forgejo_server)
