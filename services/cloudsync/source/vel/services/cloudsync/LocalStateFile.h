#pragma once

// The stored local state of a game (the "lastsync" file): a qCompress block holding a QDataStream
// at stream version 12, written as format version 5, versions 3 to 5 read. Saving and loading
// the file, and the local state a sync starts from. Synchronous; run on "global-io".

#include <vel/domain/model/Identifiers.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/cloudsync/LocalState.h>
#include <vel/services/cloudsync/SaveFileCriteria.h>

#include <QByteArray>

#include <cstdint>
#include <string>
#include <vector>

class QDataStream;

namespace vel::services::cloudsync {

inline constexpr uint32_t kLocalStateMagic = 0xE4DD1243;
// On disk, and uncompressed: a header claiming more is refused before anything is allocated.
inline constexpr uint64_t kMaxLocalStateFileSize = 64ull << 20;
inline constexpr uint64_t kMaxLocalStateDataSize = 256ull << 20;

vel::Result<void, std::string> writeLocalState(QDataStream& stream, const LocalState& state);
vel::Result<LocalState, std::string> readLocalState(QDataStream& stream);
// Birth and modification times, size, device and inode of the file (52 bytes); null when it
// cannot be read. The birth time is 0 where the file system keeps none.
QByteArray statFingerprint(const std::string& path);
// The previous file stays as it was on any failure.
vel::Result<void, std::string> saveLocalState(const std::string& path, const LocalState& state);
vel::Result<LocalState, std::string> loadLocalState(const std::string& path);

// The history of the stored state of the user, from the client's folder or the earlier client's.
std::vector<SnapshotId> retrieveLocalStateHistory(const vel::domain::model::cloudsync::CloudId& cloudId,
                                                  const vel::domain::model::personae::UserIdStr& userId,
                                                  const std::string& applicationFolder,
                                                  const std::string& legacyFolder);
// The save files on disk with the stored history; never fails.
LocalState retrieveLocalState(const SaveFileCriteria& criteria, const vel::domain::model::cloudsync::CloudId& cloudId,
                              const vel::domain::model::personae::UserIdStr& userId,
                              const std::string& applicationFolder, const std::string& legacyFolder);

}  // namespace vel::services::cloudsync
