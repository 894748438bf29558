// The control functions of the PKCS#11 shim module (libqelp11shim.so), which tests find
// with dlsym on the module that the code under test loads. The shim forwards every call to
// its target module (SoftHSM2 unless told otherwise) and changes what the tests ask for.
// Names of functions are the PKCS#11 names ("C_Login").
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>

extern "C" {

// Forgets every change and the call log (the target stays loaded).
void qel_p11shim_reset();
// The target module; before the first C_GetFunctionList only.
void qel_p11shim_target(const char* path);
// After the next `after` calls of function reach the target, the count calls that follow
// (every call when count < 0) answer rv without reaching it.
void qel_p11shim_force(const char* function, CK_RV rv, int count, int after);
// The function's entry of the function list is null.
void qel_p11shim_drop(const char* function);
// C_GetInfo and the function list report this cryptoki major version (negative: the
// target's).
void qel_p11shim_cryptoki_major(int major);
// Flags set and cleared in every C_GetTokenInfo / C_GetSlotInfo answer.
void qel_p11shim_token_flags(CK_FLAGS set, CK_FLAGS clear);
void qel_p11shim_slot_flags(CK_FLAGS set, CK_FLAGS clear);
// The manufacturer text of every C_GetSlotInfo answer (null: the target's).
void qel_p11shim_manufacturer(const char* text);
// The PIN that a PIN pad enters when C_Login comes without one.
void qel_p11shim_pad_pin(const char* pin);
// The names of the calls so far, one per line, into out (size bytes, NUL-terminated); the
// size the whole log needs.
std::size_t qel_p11shim_calls(char* out, std::size_t size);
void qel_p11shim_clear_calls();
// The flags of the last C_Initialize's arguments; -1 for none, -2 before any call.
long qel_p11shim_last_init_flags();
// 1 when the last C_Login came with a PIN, 0 without, -1 before any call.
int qel_p11shim_last_login_had_pin();
}
