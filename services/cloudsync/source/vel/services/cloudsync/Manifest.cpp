/*
 * Converts a Manifest to the XML kept in the cloud and back. Reading goes through a ManifestParser
 * made for one document: its node handlers collect files and snapshots while problems are noted on
 * the side, and the verdict falls after the last node. Writing builds the whole text in memory and
 * gives it up entirely if any part failed. The root's namespace is the one piece of shared state;
 * a mutex guards it, and the parser does not look at it.
 */
#include <vel/services/cloudsync/Manifest.h>

#include <vel/foundation/QuarnIOStringStream.h>
#include <vel/foundation/utilities/DateTime.h>
#include <vel/foundation/xml/NodeWalking.h>
#include <vel/foundation/xml/ScopedElement.h>
#include <vel/services/logging/Log.h>

#include <quarn/stdc/NumberParse.h>
#include <quarn/xml/XmlReader.h>
#include <quarn/xml/XmlWriter.h>

#include <mutex>
#include <utility>

namespace vel::services::cloudsync {

using Quarn::XML::XmlReader;
using vel::foundation::xml::getNodeValue;
using vel::foundation::xml::NodeMap;
using vel::foundation::xml::processNodes;
using vel::foundation::xml::ScopedElement;

namespace {

constexpr const char* kDefaultNamespaceUri = "http://localhost/cloudsaves/manifest";
constexpr const char* kNoLocalName = "Cloud save manifest.xml must have at least one <localpath> per <file>";
constexpr const char* kEmptyLocalName = "Cloud save manifest.xml LocalName must not be empty";

struct NamespaceUri {
    std::mutex mutex;
    std::string uri = kDefaultNamespaceUri;  // guarded by mutex
};

// A function-local static is built on first use, so the address can be set or read during the
// start-up of other translation units too.
NamespaceUri& namespaceUri() {
    static NamespaceUri state;
    return state;
}

// Returns a copy, since a reference would be read after the lock is released.
std::string currentNamespaceUri() {
    std::lock_guard lock(namespaceUri().mutex);
    return namespaceUri().uri;
}

// A missing attribute and an empty one look the same to the caller.
std::string attribute(const XmlReader& reader, const char* name) {
    const char* value = reader.GetAttributeValue(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Written in UTC with a trailing "Z", which the reading format leaves over.
int64_t timeAttribute(const XmlReader& reader, const char* name) {
    const char* value = reader.GetAttributeValue(name);
    // A missing time becomes 0 and is no reason to refuse the manifest.
    if (value == nullptr) return 0;
    return vel::foundation::parseDateTimeSeconds(value, vel::foundation::kDateTimeFormatNoZone);
}

}  // namespace

// One parse of one document; the problems it meets are kept, the last one wins.
class ManifestParser {
public:
    // The reader is handed a pointer into xml, so the text has to outlive the parser;
    // parseManifestXml ensures this by using the parser within a single expression.
    explicit ManifestParser(const std::string& xml) {
        mReader.AddInputBuffer(xml.data(), xml.size(), Quarn::XML::kEncodingAuto, nullptr, false);
    }

    vel::Result<Manifest, std::string> parseManifest() {
        // The handlers capture this, and the lists they fill are members. Nodes may thus come in
        // any order, with files and snapshots mixed.
        const NodeMap handlers = {
                {"manifest", [](XmlReader&) {}},
                {"file", [this](XmlReader& reader) { processFileNode(reader); }},
                {"snapshot", [this](XmlReader& reader) { processSnapshotNode(reader); }},
        };
        const bool whole = processNodes(mReader, "manifest", handlers);
        // A cut document or one without snapshots sets no text of its own, so the error can be
        // empty: callers have to test the result, not the text.
        if (!whole || !mError.empty() || mSnapshots.empty()) return vel::makeError(std::move(mError));
        return vel::makeOk(Manifest{std::move(mFiles), std::move(mSnapshots)});
    }

private:
    void processFileNode(XmlReader& reader) {
        File file;
        // The attributes are read first, because processNodes below moves the reader on to the
        // children.
        file.md5 = attribute(reader, "md5");
        file.href = attribute(reader, "href");
        if (const char* size = reader.GetAttributeValue("size")) {
            file.size = static_cast<int64_t>(Quarn::StdC::StrtoU64(size, nullptr, 10));
        }
        const NodeMap handlers = {
                {"localName", [&](XmlReader& at) { processLocalNameNode(at, file); }},
        };
        processNodes(reader, "file", handlers);
        // Also reached when each localName was empty. With a single empty one, kEmptyLocalName is
        // noted first and then replaced by kNoLocalName, which is what the caller sees.
        if (file.localPaths.empty()) {
            fail(kNoLocalName);
            return;
        }
        mFiles.push_back(std::move(file));
    }

    void processLocalNameNode(XmlReader& reader, File& file) {
        LocalPath local;
        local.created = timeAttribute(reader, "created");
        local.lastModified = timeAttribute(reader, "lastModified");
        local.path = getNodeValue(reader);
        if (local.path.empty()) {
            fail(kEmptyLocalName);
            return;
        }
        file.localPaths.push_back(std::move(local));
    }

    void processSnapshotNode(XmlReader& reader) {
        SnapshotId id(getNodeValue(reader));
        // An empty id is logged but kept, so the parse can succeed with it. If it is the last one,
        // Manifest::isValid() is false.
        if (id.get().empty()) VEL_LOG(WARN, "Cloud save manifest.xml has an empty snapshot");
        mSnapshots.push_back(std::move(id));
    }

    // Records the problem without stopping the walk; parseManifest turns it into the failure at
    // the end.
    void fail(const char* problem) {
        mError = problem;
        VEL_LOG(WARN, "{}", problem);
    }

    XmlReader mReader;
    std::vector<File> mFiles;
    std::vector<SnapshotId> mSnapshots;
    std::string mError;
};

void setManifestNamespaceUri(std::string uri) {
    std::lock_guard lock(namespaceUri().mutex);
    namespaceUri().uri = std::move(uri);
}

std::string writeManifestXml(const Manifest& manifest) {
    std::string text;
    vel::foundation::QuarnIOStringStream stream(&text);
    // Stays false until the document has been closed without a failure.
    bool whole = false;
    {
        Quarn::XML::XmlWriter writer(false, Quarn::XML::kTextUTF8);
        writer.SetOutputStream(&stream, false);
        const bool declared = writer.WriteXmlDeclaration();
        ScopedElement root(&writer, "manifest");
        root.attribute("xmlns", currentNamespaceUri());
        for (const File& file : manifest.files) {
            ScopedElement element(root, "file");
            element.attribute("href", file.href)
                    .attribute("size", std::to_string(static_cast<uint64_t>(file.size)))
                    .attribute("md5", file.md5);
            for (const LocalPath& local : file.localPaths) {
                ScopedElement name(element, "localName");
                name.attribute("created", vel::foundation::getDateTime(local.created, false, ""))
                        .attribute("lastModified", vel::foundation::getDateTime(local.lastModified, false, ""))
                        .text(local.path);
            }
        }
        // The temporary ends with each statement, so the snapshots become siblings under the root.
        // Their order matters: the last one is the manifest's current id.
        for (const SnapshotId& id : manifest.snapshots) ScopedElement(root, "snapshot").text(id.get());
        // Closed by hand and not by the destructor, so that a failure while closing still counts
        // in the check below.
        root.close();
        whole = declared && !root.failed();
    }
    if (!whole) {
        VEL_LOG(ERROR, "Failed to write the cloud save manifest");
        return {};
    }
    return text;
}

vel::Result<Manifest, std::string> parseManifestXml(const std::string& xml) {
    return ManifestParser(xml).parseManifest();
}

}  // namespace vel::services::cloudsync
