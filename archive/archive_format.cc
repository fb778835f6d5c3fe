// The archive entry fields: types, writers and readers.
#include "archive/archive_format.h"

#include <cstdlib>

EntryKind KindOfEntryType(long type) {
  switch (type) {
    case 1:
      return EntryKind::kFolder;
    case 2:
      return EntryKind::kPack200;
    case 3:
      return EntryKind::kExecutableFile;
    default:
      return EntryKind::kFile;
  }
}

long EntryTypeNumber(const std::string& typeText) { return std::atol(typeText.c_str()); }

void AppendEntryFields(Records& out, std::string_view typeText, std::string_view path,
                       int64_t contentLength) {
  AppendStringField(out, typeText, kNumberFieldMax);
  AppendStringField(out, path);
  if (KindOfEntryType(EntryTypeNumber(std::string(typeText))) != EntryKind::kFolder) {
    AppendLongField(out, contentLength);
  }
}

void AppendSignatureBlock(Records& out, std::string_view signatureHex, int64_t signatureLength) {
  AppendStringField(out, kFileType, kNumberFieldMax);
  AppendStringField(out, kSignatureBlockName);
  AppendLongField(out, signatureLength);
  AppendLongField(out, signatureLength);
  AppendStringField(out, signatureHex, kSignatureTextMax);
}

EntryHeadRead ReadEntryHead(RingBuffer& input, EntryHead& head, FieldList* fields) {
  std::optional<std::string> typeText = ReadStringField(input, kDefaultFieldMax, fields);
  if (!typeText) return EntryHeadRead::kStreamEnd;
  if (typeText->empty()) return EntryHeadRead::kEndMarker;
  std::optional<std::string> path = ReadStringField(input, kDefaultFieldMax, fields);
  if (!path) return EntryHeadRead::kStreamEnd;
  head.type = EntryTypeNumber(*typeText);
  head.typeText = std::move(*typeText);
  head.path = std::move(*path);
  return EntryHeadRead::kRead;
}

SignatureBlockTail ReadSignatureBlockTail(RingBuffer& input) {
  SignatureBlockTail tail;
  tail.signatureLength = ReadLongField(input, nullptr);
  tail.signatureHex = ReadStringField(input, kSignatureTextMax, nullptr);
  return tail;
}
