#pragma once

// The scene-graph node of the off-screen item's frame: it owns its texture, so a replaced one is
// deleted at once, and a token that lives exactly as long as the node tells the item whether the
// scene graph has deleted it. Render thread while the GUI thread is blocked.

#include <QSGSimpleTextureNode>
#include <QSGTexture>

#include <memory>
#include <variant>

namespace vel::services::cefQtUtils {

class CefImageTextureNode : public QSGSimpleTextureNode {
public:
    CefImageTextureNode();
    ~CefImageTextureNode() override;

    // Deletes the texture shown so far and shows this one.
    void replaceTexture(std::unique_ptr<QSGTexture> texture);
    std::weak_ptr<std::monostate> aliveToken() const { return mAliveToken; }

private:
    std::unique_ptr<QSGTexture> mTexture;
    std::shared_ptr<std::monostate> mAliveToken;
};

}  // namespace vel::services::cefQtUtils
