#pragma once

// The cloud's manifest of a game's saves: each stored content with the local paths (in their
// variable form) that hold it, and the snapshot ids, oldest first. Written in one line for the
// upload after a push, read back from the download before states are compared.

#include <vel/foundation/result/Result.h>
#include <vel/services/cloudsync/LocalState.h>

#include <string>
#include <vector>

namespace vel::services::cloudsync {

struct Manifest {
    std::vector<File> files;            // document order
    std::vector<SnapshotId> snapshots;  // document order

    // The last snapshot; empty without one.
    SnapshotId snapshotId() const { return snapshots.empty() ? SnapshotId() : snapshots.back(); }
    // A last snapshot that is not empty.
    bool isValid() const { return !snapshotId().get().empty(); }

    bool operator==(const Manifest&) const = default;
};

// The storage's namespace for the root element; "http://localhost/cloudsaves/manifest" until
// set. Start-up only, like the other deployment data.
void setManifestNamespaceUri(std::string uri);

// "" (after an ERROR) when some text or attribute cannot be carried by XML, such as a control
// character or bytes that are not UTF-8 in a path: a cut manifest would make the cloud forget
// the files it no longer lists.
std::string writeManifestXml(const Manifest& manifest);
// Fails with the last problem found in a "file" or "localName", or with an empty text when the
// document is cut or names no snapshot. The whole document is read either way.
vel::Result<Manifest, std::string> parseManifestXml(const std::string& xml);

}  // namespace vel::services::cloudsync
