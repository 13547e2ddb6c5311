#include "tunewick-desktop/update_key.hpp"

namespace tunewick_desktop {

// Defined apart from its readers, so the compiler cannot fold it into their
// code in pieces.
extern const char kUpdatePublicKey[] = TUNEWICK_UPDATE_PUBLIC_KEY;

}  // namespace tunewick_desktop
