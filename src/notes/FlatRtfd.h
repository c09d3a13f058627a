#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace quorvel::rtfd {

// One regular file of an RTFD package: "TXT.rtf" or an attachment.
struct PackageFile {
    QByteArray name;
    QByteArray data;
};

// The files of the package's top level in stored order. Nested folders and the bookkeeping entries
// (".", "..", preferred names) are not files of the document and are left out.
struct Package {
    QList<PackageFile> files;
    // Modification time of the first file in the attribute table (Unix seconds), so a package can
    // be written back byte for byte.
    std::optional<quint32> modificationTime;

    const PackageFile* find(const QByteArray& name) const;
};

// Every length is checked against the bytes that are really there, so a value that lies about its
// sizes fails here instead of reading or allocating past the input.
std::optional<Package> readFlatRtfd(const QByteArray& data, QString* error = nullptr);

// Files in the given order, then the attribute table listing each one with the given time.
QByteArray writeFlatRtfd(const QList<PackageFile>& files, quint32 modificationTime);

// A name this package may hold as an attachment: no path, not a bookkeeping entry.
bool isValidAttachmentName(const QByteArray& name);

} // namespace quorvel::rtfd
