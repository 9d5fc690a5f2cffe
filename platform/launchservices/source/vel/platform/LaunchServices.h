#pragma once

// The registry of application bundles: which identifier each registered bundle folder carries.

#include <string>
#include <utility>
#include <vector>

namespace vel::platform {

// Machine-wide for root, else the calling user's; "" when neither is known.
std::string bundleRegistryPath();
// The machine-wide registry: <machine root>/LaunchServices/registry.
std::string machineRegistryPath();

// Records (or replaces) the folder's identifier. 0, or an errno: EINVAL for a folder or
// identifier that is empty or holds a tab or line break.
int registerBundle(const std::string& bundlePath, const std::string& identifier);

// (identifier, bundle folder) pairs in file order; empty when the file is missing.
std::vector<std::pair<std::string, std::string>> readBundleRegistry(const std::string& registryPath);

}  // namespace vel::platform
