# Tests of the launch plan and the component catalogue; the catalogue test
# compares the compiled-in document with both copies in the source tree.
target_sources(shared_tests PRIVATE
  addons_test.cpp
  plan_test.cpp
)
target_compile_definitions(shared_tests PRIVATE SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
