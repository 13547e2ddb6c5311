// The minisign public key that update bundles must be signed with, compiled
// into the program (a build setting whose default is the release key).
// Nothing at run time replaces it. It is one array of its own, so that the
// program's file holds the key as one piece of text.
#pragma once

namespace tunewick_desktop {

// Base64 of a minisign public-key file: 152 characters.
extern const char kUpdatePublicKey[];

}  // namespace tunewick_desktop
