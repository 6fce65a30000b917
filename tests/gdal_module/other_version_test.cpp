// The module loader against a module of another interface version, which
// lies in this test's own folder under the module's name: it is refused, and
// let go again rather than kept mapped for nothing.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>

#include "app/gdal_module.h"

TEST(GdalModule, OtherVersionIsRefusedAndUnloaded) {
    const std::string module = OTHER_VERSION_MODULE;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        std::string reason;
        EXPECT_EQ(load_gdal_module(reason), nullptr);
        EXPECT_EQ(reason, "the module is not the one this elevpack was built with");
        EXPECT_EQ(::dlopen(module.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << module << " is still loaded";
    }
}
