#include <vel/services/cloudsync/SaveFileCriteria.h>

#include <utility>

namespace vel::services::cloudsync {

SaveFileCriteria::SaveFileCriteria(std::string criteriaXml, std::string installFolder, const void* context)
    : pathSubstituter(installFolder, context),
      mCriteriaXml(std::move(criteriaXml)),
      mInstallFolder(std::move(installFolder)),
      mContext(context) {}

}  // namespace vel::services::cloudsync
