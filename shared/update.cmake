# The release feed's addresses built into the program; TUNEWICK_UPDATE_URL
# replaces the manifest at run time.
set(TUNEWICK_RELEASE_MANIFEST "https://github.com/tunewick/tunewick/releases/latest/download/latest.json"
    CACHE STRING "Release manifest that the release check reads")
set(TUNEWICK_RELEASE_LATEST "https://api.github.com/repos/tunewick/tunewick/releases/latest"
    CACHE STRING "Code host's latest-release interface, asked when the manifest is not found")
set(TUNEWICK_RELEASE_PAGE "https://github.com/tunewick/tunewick/releases/tag/v"
    CACHE STRING "A release page's address up to its version")
set_source_files_properties(update.cpp PROPERTIES COMPILE_DEFINITIONS
  "TUNEWICK_RELEASE_MANIFEST=\"${TUNEWICK_RELEASE_MANIFEST}\";TUNEWICK_RELEASE_LATEST=\"${TUNEWICK_RELEASE_LATEST}\";TUNEWICK_RELEASE_PAGE=\"${TUNEWICK_RELEASE_PAGE}\"")
