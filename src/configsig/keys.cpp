/*
 * Decodes the built-in key table once and hands out either that table or a test's replacement
 * through one atomic pointer.
 */
#include "configsig/keys.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "build_config.hpp"
#include "core/text.hpp"

namespace quarn::configsig {
namespace {

KeyTable makeBuiltin() {
  auto key = core::Base64Decode(build::kK1PublicKey);
  if (!key || key->size() != 32) {
    std::fputs("panic: configsig: invalid embedded public key\n", stderr);
    std::abort();
  }
  return KeyTable{{"k1", *key}};
}

// Null means the built-in table, so nothing has to be stored here at start-up.
std::atomic<const KeyTable*> active{nullptr};

// Builds the table while the program starts, so a bad build setting shows at once.
[[maybe_unused]] const KeyTable& startupTable = BuiltinKeys();

}  // namespace

const KeyTable& BuiltinKeys() {
  // A local static is built on first use, so callers in other start-up code also get a finished
  // table.
  static const KeyTable table = makeBuiltin();
  return table;
}

const KeyTable& ActiveKeys() {
  const KeyTable* t = active.load(std::memory_order_acquire);
  return t != nullptr ? *t : BuiltinKeys();
}

#ifdef QUARN_TESTING
ScopedKeyTableForTesting::ScopedKeyTableForTesting(KeyTable table)
    : table_(std::move(table)), saved_(active.load()) {
  active.store(&table_, std::memory_order_release);
}

ScopedKeyTableForTesting::~ScopedKeyTableForTesting() {
  // Puts back the table active before, so nested scopes must end in reverse order.
  active.store(saved_, std::memory_order_release);
}
#endif

}  // namespace quarn::configsig
