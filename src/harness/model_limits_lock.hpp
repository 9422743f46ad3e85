#pragma once
// Orders a policy removal with a running usage check: the removal holds it from its file change to its state
// delete, the check while it confirms a policy is still stored and writes its state. Internal to the harness folder.
#include <mutex>

namespace tessellar::harness {
std::mutex& model_limit_policy_lock();
}
