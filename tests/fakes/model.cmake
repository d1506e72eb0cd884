# The scripted OpenAI-compatible model server that the real Pi agent talks to
# in tests and in the local demo.
add_library(orvik_fake_model ${CMAKE_CURRENT_LIST_DIR}/fake_model.cc)
orvik_settings(orvik_fake_model)
target_include_directories(orvik_fake_model PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(orvik_fake_model
  PUBLIC orvik_base nlohmann_json::nlohmann_json
  PRIVATE fmt::fmt orvik_fake_http)

add_executable(fake_model_server ${CMAKE_CURRENT_LIST_DIR}/fake_model_main.cc)
orvik_settings(fake_model_server)
target_link_libraries(fake_model_server PRIVATE orvik_fake_model orvik_fake_http)
