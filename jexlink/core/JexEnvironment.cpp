// JexEnvironment: the library's settings from the environment, read once per process.
#include "jexlink/core/JexEnvironment.h"

namespace {

std::atomic<uint64_t> readRound{1};

}  // namespace

void JexReadEnvironmentAgain() { readRound.fetch_add(1); }

uint64_t JexEnvironmentRound() { return readRound.load(std::memory_order_acquire); }
