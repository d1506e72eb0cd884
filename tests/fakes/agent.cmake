# The scripted fake Pi agent (see the format at the top of fake_agent.cc).
# Included by tests/fakes and by src/pi, whichever comes first.
if(NOT TARGET fake_agent)
  add_executable(fake_agent ${CMAKE_CURRENT_LIST_DIR}/fake_agent.cc)
  set_target_properties(fake_agent PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fakes)
endif()
