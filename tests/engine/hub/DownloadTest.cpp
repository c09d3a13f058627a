// Model download against a hub on 127.0.0.1, and the model identifiers, files and support table.
#include "../TestSupport.h"
#include "support/HubServer.h"

#include "engine/ModelSupportConfig.h"
#include "engine/hub/ModelDownloader.h"
#include "engine/hub/ModelFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <mutex>

using namespace quorvel::engine;
using namespace quorvel::engine::test;
using quorvel::test::HubServer;

namespace {

// The repository, model identifier and file name that every download scenario publishes and
// fetches. The first hub path is built from the repository and the file name.
const QString kRepository = QStringLiteral("test/models");
const QString kModel = QStringLiteral("openai_whisper-tiny");
const QString kFile = QStringLiteral("ggml-tiny.bin");

// Fills size / 4 whole 32-bit words from a generator seeded with seed. The same seed yields the
// same words, and the content has no pattern a truncated or shifted copy could match.
QByteArray modelBytes(qsizetype size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    // A file that cannot be opened reads as empty, so a missing model never equals a published
    // body.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One download scenario: a download base folder and a hub that publishes a 3 MB model file.
class Scenario {
public:
    // With publish false the hub has nothing under the repository, which is how the "missing on
    // the hub" row gets modelNotFoundOnHub. The body is just over 3 MiB so that progress arrives
    // in several reports.
    explicit Scenario(bool publish = true)
        : m_body(modelBytes(3 * 1024 * 1024 + 123, 7)) {
        if (publish) {
            m_hub.publish(kRepository, kFile, m_body);
        }
    }

    // Runs one download. The progress callback checks, while bytes arrive, that nothing stands in
    // the model's folder yet.
    Expected<QString> download(const QString& model = kModel) {
        // The fields are the model, the base folder, the repository, the hub endpoint and a
        // transfer timeout; the cancel test raises the timeout to 600000.
        DownloadRequest request{model, m_base.path(), kRepository, m_hub.endpoint(), 10000};
        const QString target = modelFolder() + QLatin1Char('/') + kFile;
        return resultOf(downloadModel(request, [this, target](const DownloadProgress& p) {
            // The test body reads m_fractions and m_modelVisibleEarly under this same lock after
            // the download returns.
            std::lock_guard lock(m_mutex);
            m_fractions.push_back(p.fractionCompleted);
            // The final file may only appear once the transfer is complete. Any report below 1.0
            // that finds the file already there marks the model as visible too early.
            if (p.fractionCompleted < 1.0 && QFileInfo::exists(target)) {
                m_modelVisibleEarly = true;
            }
        }));
    }

    QString modelFolder() const { return QDir(m_base.path()).filePath(kModel); }
    QString partialFolder() const { return QDir(m_base.path()).filePath(QStringLiteral(".quorvel-partial")); }

    QTemporaryDir m_base;
    HubServer m_hub;
    QByteArray m_body;
    std::mutex m_mutex;
    std::vector<double> m_fractions;
    bool m_modelVisibleEarly = false;
};

TEST(ModelDownload, DownloadsWithProgressIntoTheModelFolder) {
    Scenario t;
    // The result carries the model folder's path on success and an error with a message on
    // failure.
    const auto folder = t.download();
    ASSERT_TRUE(folder) << folder.error().message.toStdString();
    EXPECT_EQ(*folder, t.modelFolder());
    EXPECT_EQ(readFile(t.modelFolder() + QLatin1Char('/') + kFile), t.m_body);
    // After a success the partial folder is removed as well, not only the .part file.
    EXPECT_FALSE(QFileInfo::exists(t.partialFolder()));

    std::lock_guard lock(t.m_mutex);
    EXPECT_FALSE(t.m_modelVisibleEarly);
    // At least three reports, rising and ending at exactly 1.0, with one strictly between 0 and 1.
    // This shows that progress was reported during the transfer and not only at the ends.
    ASSERT_GE(t.m_fractions.size(), 3u);
    EXPECT_TRUE(std::is_sorted(t.m_fractions.begin(), t.m_fractions.end()));
    EXPECT_DOUBLE_EQ(t.m_fractions.back(), 1.0);
    EXPECT_TRUE(
        std::any_of(t.m_fractions.begin(), t.m_fractions.end(), [](double f) { return f > 0.0 && f < 1.0; }));
    // The file's address on the hub, then its storage address.
    ASSERT_GE(t.m_hub.requests().size(), 2);
    EXPECT_EQ(t.m_hub.requests().first().path, "/test/models/resolve/main/ggml-tiny.bin");
}

TEST(ModelDownload, ResumesACutTransferWithARangeRequest) {
    Scenario t;
    // With a body of 3145851 bytes the cut falls at 3145851 × 2 / 5 = 1258340 bytes, using integer
    // division.
    const qint64 cut = t.m_body.size() * 2 / 5;
    t.m_hub.cutNextTransferAfter(cut);
    const auto first = t.download();
    ASSERT_FALSE(first);
    // A cut connection may surface either as a network error or as a truncated download, depending
    // on how the client notices it.
    EXPECT_TRUE(first.error().kind == EngineErrorKind::networkError ||
                first.error().kind == EngineErrorKind::truncatedDownload)
        << first.error().message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(t.modelFolder())) << "a cut transfer leaves no model behind";

    const auto second = t.download();
    ASSERT_TRUE(second) << second.error().message.toStdString();
    EXPECT_EQ(readFile(t.modelFolder() + QLatin1Char('/') + kFile), t.m_body);
    QByteArray lastRange;
    for (const HubServer::Request& request : t.m_hub.requests()) {
        if (request.method == "GET" && request.path.startsWith("/storage/")) {
            lastRange = request.range;
        }
    }
    // The last storage GET must ask for "bytes=1258340-", so only the bytes missing from the kept
    // .part are fetched again.
    EXPECT_EQ(lastRange, "bytes=" + QByteArray::number(cut) + '-') << "only the missing part was fetched";
}

TEST(ModelDownload, FailuresLeaveNoModelBehind) {
    struct Row {
        const char* name;
        bool publish;
        // Runs after the scenario is built and before the download, to change the hub or the disk
        // for that row.
        std::function<void(Scenario&)> arrange;
        EngineErrorKind kind;
    };
    const Row rows[] = {
        {"digest mismatch", true,
         [](Scenario& t) { t.m_hub.publish(kRepository, kFile, t.m_body, QByteArray(64, 'a')); },
         EngineErrorKind::digestMismatch},
        {"missing on the hub", false, [](Scenario&) {}, EngineErrorKind::modelNotFoundOnHub},
        {"disk full", true,
         [](Scenario& t) {
             // The partial file is a link to a device that is always full.
             QDir().mkpath(t.partialFolder());
             // The .part path the downloader writes to becomes a link to /dev/full, where every
             // write fails for lack of space.
             QFile::link(QStringLiteral("/dev/full"),
                         t.partialFolder() + QStringLiteral("/openai_whisper-tiny-ggml-tiny.bin.part"));
         },
         EngineErrorKind::diskFull},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh scenario per row, so no .part or hub state carries over from an earlier row.
        Scenario t(row.publish);
        row.arrange(t);
        const auto result = t.download();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, row.kind) << result.error().message.toStdString();
        EXPECT_FALSE(QFileInfo::exists(t.modelFolder())) << "no model folder after a failure";
    }
    Scenario damaged;
    // A second, separate mismatch checks what happens to the partial file rather than to the model
    // folder.
    damaged.m_hub.publish(kRepository, kFile, damaged.m_body, QByteArray(64, 'b'));
    ASSERT_FALSE(damaged.download());
    EXPECT_FALSE(QFileInfo::exists(damaged.partialFolder() +
                                   QStringLiteral("/openai_whisper-tiny-ggml-tiny.bin.part")))
        << "a file that failed its digest is not kept for resuming";
}

// A storage server that sends on past the size the hub declared: the transfer stops at the
// declared size with a clear error, instead of writing whatever comes to the disk.
TEST(ModelDownload, ATransferIsBoundedByTheSizeTheHubDeclared) {
    Scenario t;
    const qint64 extra = 64 * 1024 * 1024;
    // The storage server will send 64 MiB past the declared size unless the client stops reading.
    t.m_hub.overfillNextTransfer(extra);
    const auto result = t.download();
    ASSERT_FALSE(result);
    // Overrunning the declared size is reported as a digest mismatch whose message contains "more
    // than".
    EXPECT_EQ(result.error().kind, EngineErrorKind::digestMismatch) << result.error().message.toStdString();
    EXPECT_TRUE(result.error().message.contains(QStringLiteral("more than")))
        << result.error().message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(t.modelFolder()));
    EXPECT_FALSE(
        QFileInfo::exists(t.partialFolder() + QStringLiteral("/openai_whisper-tiny-ggml-tiny.bin.part")));
    // Adds up the bytes sent over all requests. The total must stay below the body plus a quarter
    // of the extra, so the client stopped reading near the declared size.
    qint64 sent = 0;
    for (const HubServer::Request& request : t.m_hub.requests())
        sent += request.bytesSent;
    // Stopped near the declared size, far before the end of what the server had to send.
    EXPECT_LT(sent, t.m_body.size() + extra / 4) << sent;
}

TEST(ModelDownload, CancellingStopsTheTransferAndTheNextAttemptResumes) {
    Scenario t;
    // A file so small that every byte read is reported (each is more than a thousandth of it),
    // so the test knows when the client has read all the hub sent before it holds.
    const QByteArray body = modelBytes(600, 11);
    // The hub stops sending after 200 of the 600 bytes and keeps the connection open.
    constexpr qint64 kHeldAt = 200;
    t.m_hub.publish(kRepository, kFile, body);
    t.m_hub.holdNextTransferAfter(kHeldAt);
    std::mutex mutex;
    qint64 received = 0;
    bool cancelled = false;
    int reportsAfterCancel = 0;
    // A transfer timeout far beyond any wait below: while the hub holds, neither a next chunk nor
    // the timeout can end the transfer, only the reaction to the cancel itself.
    DownloadRequest request{kModel, t.m_base.path(), kRepository, t.m_hub.endpoint(), 600000};
    // Every report records completedBytes. Reports that arrive after the cancelled flag is set are
    // counted, and the test expects none.
    QFuture<Expected<QString>> future = downloadModel(request, [&](const DownloadProgress& p) {
        std::lock_guard lock(mutex);
        if (cancelled)
            ++reportsAfterCancel;
        received = p.completedBytes;
    });
    // Cancels only after the hub is holding and the client has reported all 200 bytes. This way
    // the .part size checked later is exactly 200.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return t.m_hub.holding() && received == kHeldAt;
    }));
    {
        std::lock_guard lock(mutex);
        // The flag is set before the cancel, so any report the cancel lets through is counted.
        cancelled = true;
    }
    future.cancel();
    // The hub sees the connection close while it is still holding, which shows the cancel itself
    // ended the transfer rather than the timeout.
    ASSERT_TRUE(waitUntil([&] { return t.m_hub.closedWhileHeld(); }))
        << "the cancel did not end the held transfer";
    ASSERT_TRUE(waitFor(future));
    EXPECT_TRUE(future.isCanceled());
    EXPECT_FALSE(QFileInfo::exists(t.modelFolder()));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(reportsAfterCancel, 0) << "nothing is received after the cancel";
    }
    const QString partial = t.partialFolder() + QStringLiteral("/openai_whisper-tiny-ggml-tiny.bin.part");
    // The 200 bytes received before the cancel stay in the .part file.
    EXPECT_EQ(QFileInfo(partial).size(), kHeldAt) << "the received part is kept for resuming";

    // Only requests made after this point are examined, so the first attempt's GET is left out.
    const qsizetype before = t.m_hub.requests().size();
    const auto again = t.download();
    ASSERT_TRUE(again) << again.error().message.toStdString();
    EXPECT_EQ(readFile(t.modelFolder() + QLatin1Char('/') + kFile), body);
    QList<QByteArray> ranges;
    for (const HubServer::Request& r : t.m_hub.requests().mid(before)) {
        if (r.method == "GET" && r.path.startsWith("/storage/")) {
            ranges.append(r.range);
        }
    }
    // Exactly one storage GET, asking for "bytes=200-".
    EXPECT_EQ(ranges, QList<QByteArray>{"bytes=" + QByteArray::number(kHeldAt) + '-'})
        << "the second attempt asks only for the missing part";
}

TEST(ModelDownload, AHubThatIgnoresTheRangeGetsTheWholeFileOnce) {
    Scenario t;
    const qint64 cut = t.m_body.size() * 2 / 5;
    t.m_hub.cutNextTransferAfter(cut);
    ASSERT_FALSE(t.download());
    // From here on, the hub answers every Range request with the whole file.
    t.m_hub.ignoreRanges(true);

    const qsizetype before = t.m_hub.requests().size();
    const auto second = t.download();
    ASSERT_TRUE(second) << second.error().message.toStdString();
    // Appending the whole file to the part already there would make it 1.4 times as long.
    EXPECT_EQ(readFile(t.modelFolder() + QLatin1Char('/') + kFile), t.m_body);
    const QList<HubServer::Request> later = t.m_hub.requests().mid(before);
    const auto get = std::find_if(later.begin(), later.end(), [](const HubServer::Request& r) {
        return r.method == "GET" && r.path.startsWith("/storage/");
    });
    ASSERT_NE(get, later.end());
    EXPECT_EQ(get->range, "bytes=" + QByteArray::number(cut) + '-');
    // The resume request still carried "bytes=1258340-", but the answer was 200 OK with the full
    // body, and the client accepted that.
    EXPECT_EQ(get->status, "200 OK");
}

TEST(ModelDownload, IdentifiersThatCouldChangeAPathAreRefusedBeforeAnyRequest) {
    Scenario t;
    // Parent references, absolute paths, slashes, backslashes, empty names, names starting with a
    // dot and names with ".." inside are all refused as identifiers.
    const QString bad[] = {QStringLiteral("../openai_whisper-tiny"),
                           QStringLiteral("/etc/passwd"),
                           QStringLiteral("a/b"),
                           QStringLiteral(".."),
                           QStringLiteral(".hidden"),
                           QStringLiteral(""),
                           QStringLiteral("openai_whisper-tiny/.."),
                           QStringLiteral("openai..whisper"),
                           QStringLiteral("C:\\models")};
    for (const QString& model : bad) {
        SCOPED_TRACE(model.toStdString());
        const auto result = t.download(model);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, EngineErrorKind::invalidModelIdentifier);
    }
    // A well-formed identifier that is not in the table gets unknownModel instead of
    // invalidModelIdentifier.
    const auto unknown = t.download(QStringLiteral("openai_whisper-gigantic"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, EngineErrorKind::unknownModel);
    // No refused identifier reaches the hub, and nothing, hidden entries included, is created in
    // the base folder.
    EXPECT_TRUE(t.m_hub.requests().isEmpty());
    EXPECT_EQ(QDir(t.m_base.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList());
}

TEST(HubEndpoint, HttpsEverywhereAndPlainHttpOnlyOnThisMachine) {
    const std::pair<const char*, bool> rows[] = {
        {"https://huggingface.co", true},    {"https://mirror.example.org/hub", true},
        {"http://127.0.0.1:8080", true},     {"http://localhost:9", true},
        {"http://[::1]:8000", true},         {"http://example.com", false},
        {"http://10.0.0.5", false},          {"ftp://127.0.0.1", false},
        {"https://user:pw@host.org", false}, {"not a url", false},
    };
    for (const auto& [endpoint, accepted] : rows) {
        EXPECT_EQ(static_cast<bool>(validateHubEndpoint(QString::fromLatin1(endpoint))), accepted)
            << endpoint;
    }
    EXPECT_EQ(hubFileUrl(QUrl(QStringLiteral("https://hub.example/base/")), QStringLiteral("o/r"),
                         QStringLiteral("f.bin")),
              QUrl(QStringLiteral("https://hub.example/base/o/r/resolve/main/f.bin")));
}

TEST(ModelFiles, IdentifierTableAndFolderNames) {
    struct Row {
        const char* identifier;
        const char* file;
        const char* repository;
    };
    const Row rows[] = {
        {"openai_whisper-base", "ggml-base.bin", nullptr},
        {"openai_whisper-base.en", "ggml-base.en.bin", nullptr},
        {"openai_whisper-large-v3-v20240930", "ggml-large-v3-turbo.bin", nullptr},
        {"openai_whisper-large-v3-v20240930_626MB", "ggml-large-v3-turbo-q5_0.bin", nullptr},
        {"openai_whisper-large-v3-v20240930_turbo_632MB", "ggml-large-v3-turbo-q5_0.bin", nullptr},
        {"openai_whisper-large-v2_turbo", "ggml-large-v2.bin", nullptr},
        {"distil-whisper_distil-large-v3_594MB", "ggml-distil-large-v3.bin",
         "distil-whisper/distil-large-v3-ggml"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.identifier);
        const auto file = hubFileFor(QString::fromLatin1(row.identifier));
        ASSERT_TRUE(file);
        EXPECT_EQ(file->fileName, QString::fromLatin1(row.file));
        // An empty repository means the default one; only the distil identifier names its own.
        EXPECT_EQ(file->repository.value_or(QString()),
                  row.repository ? QString::fromLatin1(row.repository) : QString());
    }
    EXPECT_FALSE(hubFileFor(QStringLiteral("openai_whisper-huge")));

    // Hidden names, the partial folder, ".part" names, names with slashes and empty names are
    // dropped. Surrounding spaces are trimmed and duplicates removed, keeping first-seen order.
    EXPECT_EQ(
        formatModelFiles({QStringLiteral("openai_whisper-base"), QStringLiteral(".DS_Store"),
                          QStringLiteral(" openai_whisper-small.en "), QStringLiteral(".quorvel-partial"),
                          QStringLiteral("openai_whisper-base"), QStringLiteral("openai_whisper-tiny.part"),
                          QStringLiteral("bad/name"), QStringLiteral("")}),
        (QStringList{QStringLiteral("openai_whisper-base"), QStringLiteral("openai_whisper-small.en")}));

    QTemporaryDir dir;
    const QString folder = QDir(dir.path()).filePath(QStringLiteral("openai_whisper-base"));
    // A folder that does not exist gives modelFolderMissing, while an existing empty folder gives
    // some other error.
    EXPECT_EQ(modelFileInFolder(folder).error().kind, EngineErrorKind::modelFolderMissing);
    QDir().mkpath(folder);
    EXPECT_FALSE(modelFileInFolder(folder)) << "an empty folder has no model";
    QFile(folder + QStringLiteral("/notes.bin")).open(QIODevice::WriteOnly);
    QFile(folder + QStringLiteral("/ggml-base.bin")).open(QIODevice::WriteOnly);
    // Of the two .bin files, the one the table names for the folder's identifier is returned.
    EXPECT_EQ(*modelFileInFolder(folder), folder + QStringLiteral("/ggml-base.bin"))
        << "the table's file wins";
}

TEST(ModelSupport, LongestPrefixWinsAndUnknownMachinesGetTheFallback) {
    const QStringList small = {QStringLiteral("openai_whisper-tiny"), QStringLiteral("openai_whisper-base")};
    // large extends small with the large-v3 identifier.
    const QStringList large = small + QStringList{QStringLiteral("openai_whisper-large-v3")};
    const ModelSupportConfig config(
        QStringLiteral("repo/fallback"), QStringLiteral("0.3"),
        {DeviceSupportRow{QStringLiteral("A14"),
                          {QStringLiteral("iPad13,1"), QStringLiteral("iPhone13")},
                          QStringLiteral("openai_whisper-tiny"),
                          small},
         DeviceSupportRow{QStringLiteral("M1"),
                          {QStringLiteral("iPad13,16"), QStringLiteral("Mac13")},
                          QStringLiteral("openai_whisper-large-v3"),
                          large}});
    // The known models are the union of the rows' supported lists, in first-seen order.
    EXPECT_EQ(config.knownModels(), large);

    struct Row {
        const char* device;
        const char* defaultModel;
        QStringList disabled;
    };
    // A device matches a row when it starts with one of that row's prefixes, and the longest
    // matching prefix wins. So "iPad13,16" goes to M1 even though "iPad13,1" also matches.
    // Disabled lists the known models the matched row does not support.
    const Row rows[] = {
        {"iPad13,16", "openai_whisper-large-v3", {}}, // longer prefix of row 2
        {"iPad13,1", "openai_whisper-tiny", {QStringLiteral("openai_whisper-large-v3")}},
        {"iPhone13,4", "openai_whisper-tiny", {QStringLiteral("openai_whisper-large-v3")}},
        {"VirtualMac2,1", "openai_whisper-base", {}}, // fallback
        {"Linux", "openai_whisper-base", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.device);
        const ModelSupport support = config.modelSupport(QString::fromLatin1(row.device));
        EXPECT_EQ(support.defaultModel, QString::fromLatin1(row.defaultModel));
        EXPECT_EQ(support.disabled, row.disabled);
    }
    // A device that matches no prefix gets the fallback: the base model as default, nothing
    // disabled, and all known models supported.
    EXPECT_EQ(config.modelSupport(QStringLiteral("Linux")).supported, large);

    const ModelSupport builtin = builtinModelSupport().modelSupport(deviceName());
    // On the test machine the built-in table gives the base model and supports every known
    // identifier.
    EXPECT_EQ(builtin.defaultModel, QStringLiteral("openai_whisper-base"));
    EXPECT_EQ(builtin.supported, knownModelIdentifiers());
}

TEST(ModelSupport, DeviceNameIsTheHardwareModelOrLinux) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("product_name"));
    // A missing product-name file gives "Linux"; otherwise the file's content is used with the
    // trailing newline removed.
    EXPECT_EQ(deviceName(file), QStringLiteral("Linux"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("ThinkPad X1 Carbon Gen 11\n");
    out.close();
    EXPECT_EQ(deviceName(file), QStringLiteral("ThinkPad X1 Carbon Gen 11"));
}

} // namespace
