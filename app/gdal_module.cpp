/*
 * Locates the running executable's folder, looks for the GDAL module in two places relative to it,
 * and hands out the module's table once its version matches. A successful load is kept for later
 * calls; a failure is not, so the next call searches again. Without ELEVPACK_GDAL_MODULE, loading
 * always fails with a reason.
 */
#include "app/gdal_module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace {

// The executable's folder, from the kernel's link to it.
bool executable_folder(std::string& folder) {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return false;
    // readlink writes no terminator; the size passed above leaves room for this one.
    path[n] = '\0';
    folder.assign(path, static_cast<std::size_t>(n));
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return false;
    // /opt/bin/elevpack gives /opt/bin; an executable directly under / gives an empty folder,
    // which still joins correctly with "/".
    folder.resize(slash);
    return true;
}

}  // namespace

#ifdef ELEVPACK_GDAL_MODULE

bool gdal_built() { return true; }

const ElevpackBandApi* load_gdal_module(std::string& reason) {
    static const ElevpackBandApi* loaded = nullptr;
    if (loaded) return loaded;
    std::string folder;
    if (!executable_folder(folder)) {
        reason = "the executable's folder is not known";
        return nullptr;
    }
    const std::string places[] = {folder + "/" ELEVPACK_GDAL_MODULE,
                                  folder + "/" ELEVPACK_GDAL_INSTALLED_FOLDER "/" ELEVPACK_GDAL_MODULE};
    void* handle = nullptr;
    reason.clear();
    for (const std::string& place : places) {
        // Only an absent file moves the search on: one that exists but fails to load ends it with
        // the loader's error.
        if (::access(place.c_str(), F_OK) != 0) continue;
        handle = ::dlopen(place.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (handle) break;
        const char* why = ::dlerror();
        reason = why ? why : place;
        return nullptr;
    }
    if (!handle) {
        reason = places[1] + " is missing";
        return nullptr;
    }
    const auto entry = reinterpret_cast<ElevpackBandApiEntry>(::dlsym(handle, "elevpack_band_api"));
    const ElevpackBandApi* api = entry ? entry() : nullptr;
    if (!api || api->version != ELEVPACK_BAND_API_VERSION) {
        reason = "the module is not the one this elevpack was built with";
        // Nothing of it is used, and every later raster would load it again.
        ::dlclose(handle);
        return nullptr;
    }
    // The handle stays open from here on, since unloading the module would invalidate its code.
    loaded = api;
    return loaded;
}

#else

bool gdal_built() { return false; }

const ElevpackBandApi* load_gdal_module(std::string& reason) {
    reason = "this elevpack was built without GDAL";
    (void)executable_folder;
    return nullptr;
}

#endif
