// A library that tests preload into a program: it refuses to make the registry keys a test names.
//
// Its setting comes from the environment: TAVRO_REFUSE_KEY, a text that ends
// the path of each key whose RegCreateKeyExA is refused (access denied,
// nothing made); every other call passes on to the platform's.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include "platform/winreg.h"

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                     REGSAM access, LPSECURITY_ATTRIBUTES attributes, PHKEY result,
                     LPDWORD disposition) {
    using Call =
        LONG (*)(HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY, LPDWORD);
    // The platform's call is found under this one's own (mangled) name.
    static const Call real = [] {
        Dl_info own{};
        dladdr(reinterpret_cast<void*>(&RegCreateKeyExA), &own);
        return own.dli_sname ? reinterpret_cast<Call>(dlsym(RTLD_NEXT, own.dli_sname)) : nullptr;
    }();
    const char* refused = getenv("TAVRO_REFUSE_KEY");
    const size_t length = subKey ? strlen(subKey) : 0;
    if (!real || (refused && *refused && length >= strlen(refused) &&
                  strcasecmp(subKey + length - strlen(refused), refused) == 0)) {
        if (result) *result = nullptr;
        return ERROR_ACCESS_DENIED;
    }
    return real(key, subKey, reserved, keyClass, options, access, attributes, result, disposition);
}
