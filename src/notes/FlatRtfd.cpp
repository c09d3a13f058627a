/*
 * Reads and writes a flat RTFD value: the "rtfd" magic, a zero word and a directory type word,
 * then an entry count, every entry name, every block size and finally the blocks, with all numbers
 * as little-endian 32-bit words. readFlatRtfd walks those sections in that order through
 * bounds-checked Readers and checks each count and size before it uses it. It skips nested
 * directories and bookkeeping entries and keeps only the attribute table's first modification
 * time. writeFlatRtfd lays out the same sections with the attachments first and the "." attribute
 * table last.
 */
#include "notes/FlatRtfd.h"

#include <QSet>

namespace quorvel::rtfd {
namespace {

// Block type words, as found in the first word of each block.
constexpr quint32 kDirectory = 3;
constexpr quint32 kRegularFile = 1;
// A regular-file block whose length word is this carries a padding length and padding first.
constexpr quint32 kPaddedMarker = 0x80000000u;
// One attribute record: modification time, mode and two zero words, each four bytes.
constexpr quint32 kAttributeRecordSize = 16;
constexpr quint32 kFileMode = 0666;

// Entry name under which the attribute table is stored.
const QByteArray kAttributeTable = QByteArrayLiteral(".");

bool isBookkeepingName(const QByteArray& name) {
    return name == "." || name == ".." || name == "__@PreferredName@__" || name == "__@UTF8PreferredName@__";
}

// Reads little-endian words inside [pos, end); every read checks what is left.
class Reader {
public:
    // The end is exclusive and may lie before the data's end, so a block's Reader cannot read past
    // that block's declared size.
    Reader(const QByteArray& data, qsizetype pos, qsizetype end)
        : m_data(data)
        , m_pos(pos)
        , m_end(end) {}

    qsizetype left() const { return m_end - m_pos; }
    qsizetype pos() const { return m_pos; }

    bool word(quint32& value) {
        if (left() < 4)
            return false;
        const auto* p = reinterpret_cast<const uchar*>(m_data.constData() + m_pos);
        // Low byte first: the bytes 03 00 00 00 give 3.
        value = quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
        m_pos += 4;
        return true;
    }
    bool bytes(quint32 count, QByteArray& out) {
        // The count is widened to qsizetype first, so even 0xFFFFFFFF is compared without
        // wrapping.
        if (qsizetype(count) > left())
            return false;
        out = m_data.mid(m_pos, count);
        m_pos += count;
        return true;
    }
    bool skip(quint32 count) {
        if (qsizetype(count) > left())
            return false;
        m_pos += count;
        return true;
    }

private:
    const QByteArray& m_data;
    qsizetype m_pos;
    qsizetype m_end;
};

// The contents of a regular-file block (type word already read), plain or padded.
bool readFileBlock(Reader& block, QByteArray& out) {
    quint32 length = 0;
    if (!block.word(length))
        return false;
    // Padded form: the marker, then the real length, then a padding length and that many bytes to
    // skip. Words 0x80000000, 5, 3 skip 3 bytes and then read 5.
    if (length == kPaddedMarker) {
        quint32 padding = 0;
        if (!block.word(length) || !block.word(padding) || !block.skip(padding))
            return false;
    }
    return block.bytes(length, out);
}

// First row of the attribute table: its modification time. A table that does not read is only
// bookkeeping, so it never makes the package unreadable.
std::optional<quint32> firstModificationTime(const QByteArray& table) {
    // Layout: row count, first name length, the name, record length, then the record, whose first
    // word is the time. A record length under 4 leaves no room for that word.
    Reader reader(table, 0, table.size());
    quint32 count = 0, nameLength = 0, recordLength = 0, mtime = 0;
    if (!reader.word(count) || count == 0 || !reader.word(nameLength) || !reader.skip(nameLength) ||
        !reader.word(recordLength) || recordLength < 4 || !reader.word(mtime))
        return std::nullopt;
    return mtime;
}

void appendWord(QByteArray& out, quint32 value) {
    const char bytes[4] = {char(value & 0xff), char((value >> 8) & 0xff), char((value >> 16) & 0xff),
                           char((value >> 24) & 0xff)};
    out.append(bytes, 4);
}

// error may be null when the caller wants no message.
bool fail(QString* error, const QString& message) {
    if (error)
        *error = message;
    return false;
}

} // namespace

// Returns the first match by a linear scan.
const PackageFile* Package::find(const QByteArray& name) const {
    for (const PackageFile& file : files)
        if (file.name == name)
            return &file;
    return nullptr;
}

bool isValidAttachmentName(const QByteArray& name) {
    // A single path component of 1 to 255 bytes that is not one of the bookkeeping names.
    return !name.isEmpty() && name.size() <= 255 && !name.contains('/') && !name.contains('\0') &&
           !isBookkeepingName(name);
}

std::optional<Package> readFlatRtfd(const QByteArray& data, QString* error) {
    Reader reader(data, 0, data.size());
    QByteArray magic;
    quint32 reserved = 0, rootType = 0;
    // All three header fields must match, or nothing else is read.
    if (!reader.bytes(4, magic) || magic != "rtfd" || !reader.word(reserved) || reserved != 0 ||
        !reader.word(rootType) || rootType != kDirectory) {
        fail(error, QStringLiteral("not a flat RTFD value"));
        return std::nullopt;
    }

    quint32 count = 0;
    if (!reader.word(count)) {
        fail(error, QStringLiteral("truncated entry count"));
        return std::nullopt;
    }
    // Each entry needs at least a name length, a block size and a block type word.
    if (qsizetype(count) > reader.left() / 12) {
        fail(error, QStringLiteral("entry count %1 exceeds the data").arg(count));
        return std::nullopt;
    }

    QList<QByteArray> names(count);
    for (QByteArray& name : names) {
        quint32 length = 0;
        if (!reader.word(length) || !reader.bytes(length, name)) {
            fail(error, QStringLiteral("entry name runs past the data"));
            return std::nullopt;
        }
    }
    QList<quint32> sizes(count);
    for (quint32& size : sizes) {
        if (!reader.word(size)) {
            fail(error, QStringLiteral("truncated block sizes"));
            return std::nullopt;
        }
    }

    Package package;
    QSet<QByteArray> seen;
    for (quint32 i = 0; i < count; ++i) {
        const quint32 size = sizes[i];
        // A size under 4 leaves no room for the type word, so the word read below cannot fail.
        if (size < 4 || qsizetype(size) > reader.left()) {
            fail(error, QStringLiteral("block %1 has an impossible size %2").arg(i).arg(size));
            return std::nullopt;
        }
        // The size word bounds the block; whatever it holds is read inside it only.
        Reader block(data, reader.pos(), reader.pos() + size);
        // Cannot fail, because the size was checked against what is left.
        reader.skip(size);
        const QByteArray& name = names[i];
        // Every name counts here, including directories and bookkeeping entries, so a second
        // attribute table is rejected too.
        if (seen.contains(name)) {
            fail(error, QStringLiteral("duplicate entry name"));
            return std::nullopt;
        }
        seen.insert(name);

        quint32 type = 0;
        block.word(type);
        if (type == kDirectory) {
            // A nested package (an attached folder) is not something a note can show.
            continue;
        }
        if (type != kRegularFile) {
            fail(error, QStringLiteral("entry of unknown type %1").arg(type));
            return std::nullopt;
        }
        QByteArray contents;
        if (!readFileBlock(block, contents)) {
            fail(error, QStringLiteral("file block %1 runs past its size").arg(i));
            return std::nullopt;
        }
        // The table gives the package its time and is not listed among the files; a table that
        // does not parse leaves the time empty.
        if (name == kAttributeTable) {
            package.modificationTime = firstModificationTime(contents);
            continue;
        }
        if (isBookkeepingName(name))
            continue;
        if (!isValidAttachmentName(name)) {
            fail(error, QStringLiteral("entry name is not a plain file name"));
            return std::nullopt;
        }
        package.files.append({name, std::move(contents)});
    }
    return package;
}

QByteArray writeFlatRtfd(const QList<PackageFile>& files, quint32 modificationTime) {
    QByteArray table;
    // The table has one row per attachment and no row for itself.
    appendWord(table, quint32(files.size()));
    for (const PackageFile& file : files) {
        appendWord(table, quint32(file.name.size()));
        table.append(file.name);
        appendWord(table, kAttributeRecordSize);
        appendWord(table, modificationTime);
        appendWord(table, kFileMode);
        appendWord(table, 0);
        appendWord(table, 0);
    }

    // Only sizes the reserve. That is 16 header bytes, 8 per entry (the table included) for its
    // name length and size words, the one-byte "." name, the table, and 8 per block for its type
    // and length words.
    qsizetype total = 16 + 8 * (files.size() + 1) + 1 + table.size() + 8;
    for (const PackageFile& file : files)
        total += file.name.size() + file.data.size() + 8;

    QByteArray out;
    out.reserve(total);
    out.append("rtfd", 4);
    appendWord(out, 0);
    appendWord(out, kDirectory);
    // The table is counted as one more entry after the files.
    appendWord(out, quint32(files.size() + 1));
    for (const PackageFile& file : files) {
        appendWord(out, quint32(file.name.size()));
        out.append(file.name);
    }
    appendWord(out, quint32(kAttributeTable.size()));
    out.append(kAttributeTable);
    for (const PackageFile& file : files)
        appendWord(out, quint32(8 + file.data.size()));
    appendWord(out, quint32(8 + table.size()));
    for (const PackageFile& file : files) {
        appendWord(out, kRegularFile);
        appendWord(out, quint32(file.data.size()));
        out.append(file.data);
    }
    appendWord(out, kRegularFile);
    appendWord(out, quint32(table.size()));
    out.append(table);
    return out;
}

} // namespace quorvel::rtfd
