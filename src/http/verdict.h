// What every step of the request road leaves behind: the request goes on to
// the next step, or this step answered the client itself (a page, a refusal,
// a redirection, a challenge) and the request is finished. Steps, stages,
// filters and scanners all say it the same way, so that a reader who knows
// one of them knows them all.
#pragma once

enum class Verdict { Continue, Answered };

// The module interface's stage result for a verdict: 1 when the function
// answered (or refused) the request, 0 when it had nothing to do.
constexpr int stage_result(Verdict verdict) {
    return verdict == Verdict::Answered ? 1 : 0;
}

constexpr Verdict verdict_of_stage(int result) {
    return result == 1 ? Verdict::Answered : Verdict::Continue;
}
