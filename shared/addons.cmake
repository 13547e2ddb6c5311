# The component catalogue, compiled into the programs; the worker package
# carries the same file as data/addons.json.
set(TUNEWICK_CATALOGUE ${PROJECT_SOURCE_DIR}/data/addons.json)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/addons_catalogue.cpp
  COMMAND tunewick_embed text ${TUNEWICK_CATALOGUE}
          --source ${CMAKE_CURRENT_BINARY_DIR}/addons_catalogue.cpp
          --function tunewick::addons::catalogue_text
  DEPENDS tunewick_embed ${TUNEWICK_CATALOGUE}
  COMMENT "Compiling in the component catalogue"
  VERBATIM)
target_sources(tunewick_shared PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/addons_catalogue.cpp)
