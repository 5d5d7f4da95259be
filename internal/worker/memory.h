// The worker's memory habits. It lives for days on a phone and mostly
// sleeps, so it keeps few allocator arenas and hands freed memory back to
// the system after each pass; nothing ever makes an allocation fail. When
// the environment tunes the allocator itself (MALLOC_* or GLIBC_TUNABLES),
// the worker leaves the allocator alone.
#pragma once

namespace worker {

// Limits the allocator's arenas unless the environment tunes it; whether the
// worker manages the allocator from now on.
bool ApplySoftHeapLimit();
// Returns freed memory to the system when ApplySoftHeapLimit took charge.
void ReturnFreedMemory();

}  // namespace worker
