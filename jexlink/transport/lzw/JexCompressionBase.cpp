// The compression objects of a session: their common base and the pass-through compressor and
// expander.
#include "jexlink/transport/lzw/JexCompressionBase.h"

#define JEX_TEXT_CLASS JexCompressionBase
const JexTextRow JexCompressionBase::kTextTable[] = JEX_TEXT_TABLE(JEXCOMPRESSIONBASE_TEXTS);
#undef JEX_TEXT_CLASS

JexCompressionBase::JexCompressionBase() : JexException(kTextTable, "JexCompressionBase") {}

JexCompressionBase::~JexCompressionBase() = default;

// The totals grow by each call's sizes. The ratio is recomputed only once some output has been
// counted, so until then it stays at 0 and no division by zero happens.
void JexCompressionBase::Count(int in, int out) {
    bytesIn_ += static_cast<uint32_t>(in);
    bytesOut_ += static_cast<uint32_t>(out);
    if (bytesOut_ != 0) ratio_ = static_cast<float>(bytesIn_) / static_cast<float>(bytesOut_);
}

// A straight copy, so both pass-through totals move equally and the ratio is 1 once anything is
// counted.
int JexCompressor::Compress(const JexBuffer& in, JexBuffer& out) {
    out = in;
    Count(in.Length(), out.Length());
    return OK;
}

int JexExpander::Expand(const JexBuffer& in, JexBuffer& out) {
    out = in;
    Count(in.Length(), out.Length());
    return OK;
}
