// The program's entry: the desktop around its compiled-in setup page.
#include "tunewick-desktop/assets.hpp"
#include "tunewick-desktop/main.hpp"

int main() { return tunewick_desktop::main(tunewick_desktop::assets::built_in()); }
