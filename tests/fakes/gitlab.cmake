# The fake GitLab server: a library for tests and a standalone program for
# demos and end-to-end runs.
add_library(fake_gitlab ${CMAKE_CURRENT_LIST_DIR}/fake_gitlab.cc)
orvik_settings(fake_gitlab)
target_include_directories(fake_gitlab PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(fake_gitlab
  PUBLIC orvik_fake_http
  PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(fake_gitlab PUBLIC
  FAKE_GITLAB_SAMPLE_DIR="${CMAKE_CURRENT_LIST_DIR}/fake_gitlab_data")

add_executable(fake_gitlab_server ${CMAKE_CURRENT_LIST_DIR}/fake_gitlab_server.cc)
orvik_settings(fake_gitlab_server)
target_link_libraries(fake_gitlab_server PRIVATE fake_gitlab)

orvik_test(fake_gitlab_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_gitlab_server_test.cc
  LIBS fake_gitlab orvik_gitlab)
target_compile_definitions(fake_gitlab_server_test PRIVATE
  FAKE_GITLAB_SERVER_PATH="$<TARGET_FILE:fake_gitlab_server>")
add_dependencies(fake_gitlab_server_test fake_gitlab_server)
