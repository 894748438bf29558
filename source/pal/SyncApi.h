// Which condition variables and reader/writer locks the platform layer uses.
//
// Here they are always the system's own (pthread condition variables and reader/writer
// locks), so the look-ups that elsewhere choose between the system's functions and an
// emulation have nothing to decide: they report "native" and keep no state.
#pragma once

namespace qel {

inline void loadConditionVariableApi() {}
inline void ensureConditionVariableApi() {}
inline void resetConditionVariableApi() {}
inline bool hasNativeConditionVariables() { return true; }

inline void loadSrwLockApi() {}
inline void ensureSrwLockApi() {}
inline void resetSrwLockApi() {}
inline bool hasNativeSrwLocks() { return true; }

}  // namespace qel
