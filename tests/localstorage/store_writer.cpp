// Saves in a loop until killed: the victim of the store's durability test.
// Values vary in length, so that a torn write cannot pass for a whole one.
#include <cstdio>
#include <string>

#include "localstorage/local_storage.h"

int main() {
  for (unsigned i = 0;; ++i) {
    std::string value = "https://tavrin.test/update/" + std::string(i % 97, 'x');
    if (auto saved = tavrin::localstorage::SaveData(tavrin::core::Context(), "UpdateLink", value);
        !saved) {
      std::fprintf(stderr, "%s\n", saved.error().Message().c_str());
      return 1;
    }
  }
}
