/*
 * Swaps the shown texture, whose deletion is left to mTexture and not to the base node.
 */
#include <vel/services/cefQtUtils/CefImageTextureNode.h>

#include <utility>

namespace vel::services::cefQtUtils {

CefImageTextureNode::CefImageTextureNode() : mAliveToken(std::make_shared<std::monostate>()) { setOwnsTexture(false); }

CefImageTextureNode::~CefImageTextureNode() {
    mAliveToken.reset();
    mTexture.reset();
}

void CefImageTextureNode::replaceTexture(std::unique_ptr<QSGTexture> texture) {
    // Set first, so the node has let go of the old texture before the move deletes it.
    setTexture(texture.get());
    mTexture = std::move(texture);
}

}  // namespace vel::services::cefQtUtils
