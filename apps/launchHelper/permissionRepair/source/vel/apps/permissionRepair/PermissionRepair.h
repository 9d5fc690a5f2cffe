#pragma once

// Opens a folder tree to every user: read and write for all, and search or execute for all where
// an entry is a folder or already executable for someone (chmod's a+rwX). Nothing is reached by
// path: the tree's root is opened folder by folder below a base the caller trusts, each entry
// relative to its opened folder, never through a link; links, sockets, FIFOs and devices keep
// their modes, and the walk stays on the root's file system. Runs on the calling thread.

#include <vel/foundation/result/Result.h>

#include <functional>
#include <string>
#include <vector>

namespace vel::apps::permissionRepair {

// The tool's file name in the install folder. Its command line:
//   quarn-permission-repair --below <base> [--exclude <name>]... <tree>
// Exit status 0, 1 after the first failure (its text on standard error), 2 for a bad command line.
inline constexpr const char kToolName[] = "quarn-permission-repair";

struct Hooks {
    // Called with an entry's path just before the entry is opened.
    std::function<void(const std::string& path)> beforeEntry;
};

// tree must be an absolute path below base (both normalised, no "." or ".." components); no
// component of tree below base may be a link. An entry whose path starts, ASCII case ignored,
// with tree + "/" + an exclusion is left out, and so is all below it. Stops at the first entry
// it cannot change; an entry that vanished during the walk is skipped.
Result<void, std::string> repairTree(const std::string& base, const std::string& tree,
                                     const std::vector<std::string>& exclusions, const Hooks& hooks = {});

// The tool's main.
int runTool(int argc, char** argv);

}  // namespace vel::apps::permissionRepair
