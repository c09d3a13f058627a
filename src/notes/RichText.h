#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class QTextDocument;

namespace quorvel {

// A formatted note body: an immutable, cheaply copied value backed by a QTextDocument. Editors
// work on their own copy (cloneDocument) and hand back a new value, so a stored body never changes
// behind the note's back.
class RichText {
public:
    RichText() = default;
    // Takes ownership; the document must not be changed afterwards.
    explicit RichText(std::unique_ptr<QTextDocument> document);

    static RichText fromPlainText(const QString& text);
    // A copy of a document being edited: its text, formats and attachment resources, without
    // the undo history a plain clone would record while copying.
    static RichText snapshotOf(const QTextDocument& source);

    bool isEmpty() const;
    // The character content (what the note keeps as "content").
    QString toPlainText() const;
    // The backing document, or null for an empty value.
    const QTextDocument* document() const { return m_document.get(); }
    // A fresh, independent document with this content (an empty one for an empty value).
    std::unique_ptr<QTextDocument> cloneDocument() const;

    // Same backing document (not content comparison).
    bool isSameAs(const RichText& other) const { return m_document == other.m_document; }

    // The same body carrying its stored form (base64 of what `codec` writes), made ahead of time
    // off the main thread; a save with that codec then takes it instead of encoding again.
    RichText withStoredForm(const class RichTextCodec* codec, QByteArray base64) const;
    std::optional<QByteArray> storedForm(const class RichTextCodec* codec) const;

private:
    struct StoredForm {
        const RichTextCodec* codec;
        QByteArray base64;
    };
    std::shared_ptr<const QTextDocument> m_document;
    std::shared_ptr<const StoredForm> m_storedForm;
};

// Serialises a note body for storage. The stored form is opaque bytes that the note JSON carries
// as base64 under "richContent".
class RichTextCodec {
public:
    virtual ~RichTextCodec() = default;
    // Nothing when the body cannot be serialised; the note is then written without it.
    virtual std::optional<QByteArray> encode(const RichText& text) const = 0;
    // Nothing when the bytes cannot be read; the note's plain content is used instead.
    virtual std::optional<RichText> decode(const QByteArray& data) const = 0;

    // Base64 of encode(text), taken from the body's stored form when this codec made one.
    std::optional<QByteArray> encodeBase64(const RichText& text) const;
};

// The codec used until a real rich-text file format is plugged in: serialises nothing and reads
// nothing, so bodies are written as plain "content" only.
class NullRichTextCodec final : public RichTextCodec {
public:
    std::optional<QByteArray> encode(const RichText&) const override { return std::nullopt; }
    std::optional<RichText> decode(const QByteArray&) const override { return std::nullopt; }
};

} // namespace quorvel
