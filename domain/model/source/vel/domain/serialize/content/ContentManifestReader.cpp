/*
 * Turns the XML text of a content manifest into a ContentManifest in two stages. First the pull
 * reader's events are built into a small tree of named nodes, which checks nesting, depth and the
 * single root. Then the tree is walked by element name and the values are copied into the
 * manifest, so the order of differently named elements does not matter. A failure in either stage
 * travels up as false, and the caller's manifest is assigned only after both have succeeded.
 */
#include <vel/domain/serialize/content/ContentManifestReader.h>

#include <vel/domain/model/RegistryFilePath.h>

#include <quarn/xml/XmlReader.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The manifest's layout. Unknown elements and attributes are skipped; a known value that does not
// parse refuses the whole manifest. Flags are "1" for true.
//
//   <contentManifest enableDifferentialUpdate="1">      (absent: true)
//     <gameVersion useGameVersion="1">10.2.0.33</gameVersion>
//     <supportedLocales>en_US,fr_FR</supportedLocales>
//     <launchers>
//       <launcher>                                        (any number, in order)
//         <exePath>[bundle.id]Contents/MacOS/Game</exePath>
//         <cmdArgs/> <requires64BitOs/> <executeElevated/> <hidden/> <contentId/>
//       </launcher>
//     </launchers>
//     <touchup>
//       <filePath/> <parameters/> <updateParameters/> <repairParameters/>
//     </touchup>
//     <installManifest><filePath>Contents/installManifest.txt</filePath></installManifest>
//     <uninstall><command/><parameters/></uninstall>
//     <localeFilters>
//       <localeFilter locale="en_US"><include/>... <exclude/>...</localeFilter>
//     </localeFilters>
//     <metadata><delete/>... <ignore/>... <excludeFromDifferential/>...</metadata>
//   </contentManifest>

namespace vel::domain::serialize::content {

namespace {

using Quarn::XML::XmlReader;
using namespace model::content;

constexpr const char* kRoot = "contentManifest";
// Far deeper than the layout; bounds the tree a hostile text can build.
constexpr size_t kMaxDepth = 32;

// One element with its attributes, its direct text and its children. Children are held through
// pointers, so a node keeps its address while its parent's list grows; buildTree keeps such
// addresses on its stack. Text inside a child goes to the child, not to this node.
struct Node {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;
    std::vector<std::unique_ptr<Node>> children;

    // Null means the attribute is absent, which callers tell apart from an empty value. The
    // pointer refers into this node and lives no longer than it.
    const std::string* attribute(std::string_view key) const {
        for (const auto& [name, value] : attributes) {
            if (name == key) return &value;
        }
        return nullptr;
    }
    // The first child of that name wins; later ones are ignored, so a second "touchup" element has
    // no effect.
    const Node* child(std::string_view key) const {
        for (const auto& node : children) {
            if (node->name == key) return node.get();
        }
        return nullptr;
    }
};

bool isBlank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    // Without this test a blank text would go on to substr with npos as its start, which throws.
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// One root element; text outside it only blanks. False on any reader failure.
bool buildTree(XmlReader& reader, Node& root) {
    // The path from the root to the innermost open element. The pointers do not own their nodes;
    // the tree under root does.
    std::vector<Node*> open;
    bool haveRoot = false;
    while (reader.Read()) {
        switch (reader.GetNodeType()) {
        case XmlReader::kNodeElementStart: {
            Node* node = nullptr;
            if (open.empty()) {
                // The stack is empty again after the root has closed, so another element at this
                // point would be a second root.
                if (haveRoot) return false;
                haveRoot = true;
                node = &root;
            } else {
                // The root counts as the first level: with 32 elements open, a child on level 33
                // is refused. The limit also bounds the recursion when the nested nodes are
                // destroyed.
                if (open.size() >= kMaxDepth) return false;
                open.back()->children.push_back(std::make_unique<Node>());
                node = open.back()->children.back().get();
            }
            node->name = reader.GetName();
            for (int i = 0; i < reader.GetAttributeCount(); ++i) {
                const char* name = reader.GetAttributeName(i);
                const char* value = reader.GetAttributeValue(i);
                node->attributes.emplace_back(name ? name : "", value ? value : "");
            }
            // An empty element such as <hidden/> is not pushed, as no end event is expected for
            // it. Pushing it would make the parent's end tag fail the name check below.
            if (!reader.IsEmptyElement()) open.push_back(node);
            break;
        }
        case XmlReader::kNodeElementEnd: {
            // The reader does not pair end tags with their starts.
            const char* name = reader.GetName();
            if (open.empty() || name == nullptr || open.back()->name != name) return false;
            open.pop_back();
            break;
        }
        case XmlReader::kNodeCharacterData: {
            const char* value = reader.GetValue();
            // A null value becomes an empty view, and its length is not asked for.
            const std::string_view text(value ? value : "", value ? reader.GetValueLength() : 0);
            if (open.empty()) {
                if (!isBlank(text)) return false;
            } else {
                // Appended rather than assigned, because an element's text can arrive in several
                // pieces, for example around a child element.
                open.back()->text.append(text);
            }
            break;
        }
        default: break;
        }
    }
    // The end of the loop alone does not mean success. The reader must report success, a root must
    // have been seen, and the stack must be empty, which rules out a text that stops inside an
    // element.
    return reader.GetResult() == Quarn::XML::kXmlSuccess && haveRoot && open.empty();
}

// A missing element and a blank one both give an empty text, so callers cannot tell them apart.
std::string textOf(const Node& parent, std::string_view name) {
    const Node* node = parent.child(name);
    return node ? trimmed(node->text) : std::string();
}

// Only "1" counts, after trimming: " 1 " is true, while "true", "0" and a missing element are
// false.
bool flagOf(const Node& parent, std::string_view name) { return textOf(parent, name) == "1"; }

// Keeps document order, duplicates and blanks; an empty <delete/> adds an empty text to the list.
std::vector<std::string> textsOf(const Node& parent, std::string_view name) {
    std::vector<std::string> texts;
    for (const auto& node : parent.children) {
        if (node->name == name) texts.push_back(trimmed(node->text));
    }
    return texts;
}

// The path is the one value that can refuse a launcher. A missing exePath reaches the check as an
// empty text.
bool readLauncher(const Node& node, Launcher& launcher) {
    const std::string exePath = textOf(node, "exePath");
    // Checked first: a malformed path would raise an assertion in the constructor.
    if (!model::RegistryFilePath::isValidText(exePath)) return false;
    launcher.exePath = model::RegistryFilePath(exePath);
    launcher.cmdArgs = textOf(node, "cmdArgs");
    launcher.requires64BitOs = flagOf(node, "requires64BitOs");
    launcher.executeElevated = flagOf(node, "executeElevated");
    launcher.hidden = flagOf(node, "hidden");
    launcher.contentId = textOf(node, "contentId");
    return true;
}

// Fills the manifest as it goes and may return false halfway, so it must be given a scratch
// object. Absent optional sections leave the members' defaults in place.
bool readManifest(const Node& root, ContentManifest& manifest) {
    if (root.name != kRoot) return false;
    if (const std::string* differential = root.attribute("enableDifferentialUpdate")) {
        // Attribute values are compared without trimming, unlike element texts. An attribute that
        // is present with another value than "1" turns the flag off, while an absent one keeps the
        // default.
        manifest.enableDifferentialUpdate = *differential == "1";
    }
    if (const Node* version = root.child("gameVersion")) {
        // An absent gameVersion is accepted, but one that is present must parse, even when it is
        // blank.
        auto parsed = foundation::file::VersionInfo::parse(trimmed(version->text));
        if (parsed.isError()) return false;
        manifest.version = parsed.unwrapUnchecked();
        const std::string* use = version->attribute("useGameVersion");
        manifest.useGameVersionFromManifest = use != nullptr && *use == "1";
    }
    manifest.supportedLocales = textOf(root, "supportedLocales");
    if (const Node* launchers = root.child("launchers")) {
        for (const auto& node : launchers->children) {
            if (node->name != "launcher") continue;
            Launcher launcher;
            if (!readLauncher(*node, launcher)) return false;
            manifest.launchers.push_back(std::move(launcher));
        }
    }
    if (const Node* touchup = root.child("touchup")) {
        manifest.touchupExecutable.filePath = textOf(*touchup, "filePath");
        manifest.touchupExecutable.parameters = textOf(*touchup, "parameters");
        manifest.touchupExecutable.updateParameters = textOf(*touchup, "updateParameters");
        manifest.touchupExecutable.repairParameters = textOf(*touchup, "repairParameters");
    }
    if (const Node* installManifest = root.child("installManifest")) {
        manifest.installManifestPath = textOf(*installManifest, "filePath");
    }
    if (const Node* uninstall = root.child("uninstall")) {
        manifest.uninstallProperties.uninstallCommand = textOf(*uninstall, "command");
        manifest.uninstallProperties.uninstallParameters = textOf(*uninstall, "parameters");
    }
    if (const Node* filters = root.child("localeFilters")) {
        for (const auto& node : filters->children) {
            if (node->name != "localeFilter") continue;
            const std::string* locale = node->attribute("locale");
            if (locale == nullptr || locale->empty()) return false;
            // Creates the entry on first use and finds it again later, so two filters for the same
            // locale add up in one entry instead of the second replacing the first.
            LocaleFilter& filter = manifest.localeFilters[*locale];
            for (auto& pattern : textsOf(*node, "exclude")) filter.excludes.push_back(std::move(pattern));
            for (auto& pattern : textsOf(*node, "include")) filter.includes.push_back(std::move(pattern));
        }
    }
    if (const Node* metadata = root.child("metadata")) {
        manifest.deleteFiles = textsOf(*metadata, "delete");
        manifest.ignoreFiles = textsOf(*metadata, "ignore");
        manifest.excludeFromDifferential = textsOf(*metadata, "excludeFromDifferential");
    }
    return true;
}

}  // namespace

bool readContentManifest(const char* text, size_t length, ContentManifest& manifest) {
    if (text == nullptr || length == 0) return false;
    XmlReader reader;
    reader.AddInputBuffer(text, length, Quarn::XML::kEncodingAuto, nullptr, false);
    Node root;
    if (!buildTree(reader, root)) return false;
    // A second object keeps partial results away from the caller: if a later launcher is refused,
    // what was already read is dropped with it.
    ContentManifest read;
    if (!readManifest(root, read)) return false;
    manifest = std::move(read);
    return true;
}

}  // namespace vel::domain::serialize::content
