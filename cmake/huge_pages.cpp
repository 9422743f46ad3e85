// Preloaded into every compile of the build (CMakeLists.txt). GCC takes its memory in anonymous mappings of its own,
// and a kernel that gives transparent huge pages only to memory asked for them (the usual "madvise" setting) backs
// those with 4 KB pages: a large unit then spends much of its time on TLB misses. Asking for huge pages on each such
// mapping changes no object, only how fast the compiler walks its trees; where the kernel gives them to all memory
// anyway, or to none, the request changes nothing.
#include <dlfcn.h>
#include <sys/mman.h>

extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  using Map = void* (*)(void*, size_t, int, int, int, off_t);
  // Looked up without a guarded static: the lookup must not wait on itself if it maps memory.
  static Map next = nullptr;
  if (!next) next = reinterpret_cast<Map>(dlsym(RTLD_NEXT, "mmap"));
  void* mapped = next(address, length, protection, flags, fd, offset);
  if (mapped != MAP_FAILED && (flags & MAP_ANONYMOUS) && (protection & PROT_WRITE))
    madvise(mapped, length, MADV_HUGEPAGE);
  return mapped;
}
