#!/usr/bin/env python3
"""Writes N distinct questions as users send them, one JSON string per line.

usage: bench/questions.py [N] [OUT]     (N=300, OUT=- for standard output; --seed S)

The mix follows what users ask: about 60 % lore questions in the words of the generated
scrolls (bench/gen_corpus), 15 % questions no scroll matches (so the miss recovery and the
re-weave run), 10 % farewells (answered before the search), 8 % questions about Rivo's
creator, and 7 % odd ones: emoji only, non-ASCII text, and long questions (2,000-12,000
characters, under the service's default limit). The same seed gives the same questions, in a
shuffled order so that each kind is spread over a round. With --kinds the kind of each question is written to a second file beside OUT (OUT.kinds).
"""
import argparse
import json
import random
import sys

SHARES = [("lore", 0.60), ("miss", 0.15), ("farewell", 0.10), ("creator", 0.08), ("odd", 0.07)]

# Words of the generated scrolls (bench/gen_corpus): lore names and its plain vocabulary.
LORE = [
    "Rivo", "Rivoland", "Fenwarden", "Lirren", "Lirren1", "Vessa", "Mossel", "PATIENCE",
    "Amber Coffer", "Stillglass", "pond", "lotus", "vow", "ledger", "rune", "reed",
    "Reedmend", "ember", "burn", "drip", "vault", "yield", "covenant", "ripple", "leaf",
    "leaf of plenty", "measure of seasons", "golden tree", "shore", "mender", "traveler",
]
PLAIN = (
    "water stone morning evening season harvest basket boat crossing village bank willow "
    "mist mud light story teller elder child stranger gift circle mirror wave spiral winter "
    "spring summer autumn bread fish seed memory promise lesson custom saying verse journey "
    "path shadow dawn dusk night"
).split()
EPOCHS = ["E1", "E2", "E3", "E4", "E5"]
LORE_TEMPLATES = [
    "What is {a}?", "Tell me about {a} and the {w}", "How does {a} relate to {b}?",
    "Why do the tellers speak of {a} at {w}?", "What happened to {a} in the epoch {e}?",
    "Explain the {w} of {a}", "Where is {a} kept in {e}?", "What does {a} mean for the {w}?",
    "Is {a} older than {b}?", "What do the elders say about {a} and {w}?",
]

# Words that none of the generated scrolls hold, nor the guide's aliases.
FOREIGN = (
    "spreadsheet invoice compiler mortgage voltage printer password laptop vaccine pizza "
    "football database firmware router bitcoin payroll thermostat dentist carburetor "
    "smartphone airline parking insurance lasagna keyboard battery weather forecast tax "
    "refund subscription plumbing"
).split()
MISS_TEMPLATES = [
    "How do I reset my {x} {y}?", "What is the best {x} for {y}?", "Can you fix my {x}?",
    "Why is my {x} {y} so expensive?", "Compare {x} and {y}", "Recommend a {x} {y} please",
]

FAREWELLS = [
    "Thanks, that is all about {a}. Goodbye!", "Thank you, farewell, I'm done with {a}",
    "We can stop here, thanks for the {w}", "No further questions about {a}, farewell",
    "Goodbye and thank you, the {w} of {a} is clear now", "That is all for today, {a}",
    "thanks, goodbye, all set with the {w}", "I am done, let the pond rest. {a}",
]
CREATOR = [
    "Who created Rivo?", "who made Rivo in {e}?", "Who founded Rivo and the {w}?",
    "Who authored Rivo, and why {a}?", "Tell me who created Rivo before {a}",
    "Who made Rivo, the {w} keeper?",
]
EMOJI = ["🪞", "🌊", "🍃", "🌀", "🔥", "🌙", "⭐", "🐟", "🌾", "🪷"]
NON_ASCII = [
    "Что такое {a} и {w}?", "{a}とは何ですか？", "¿Qué es {a} en la época {e}?",
    "Qu'est-ce que le {w} de {a} ?", "Was bedeutet {a} für die Ältesten?",
    "{a} 是什么？", "Τι είναι το {a};", "Ποιος έφτιαξε το {a} — {w}?",
]


def lore_question(rng):
    a, b = rng.sample(LORE, 2)
    return rng.choice(LORE_TEMPLATES).format(a=a, b=b, w=rng.choice(PLAIN), e=rng.choice(EPOCHS))


def miss_question(rng):
    x, y = rng.sample(FOREIGN, 2)
    return rng.choice(MISS_TEMPLATES).format(x=x, y=y)


def farewell(rng):
    return rng.choice(FAREWELLS).format(a=rng.choice(LORE), w=rng.choice(PLAIN))


def creator_question(rng):
    return rng.choice(CREATOR).format(a=rng.choice(LORE), w=rng.choice(PLAIN), e=rng.choice(EPOCHS))


def odd_question(rng, i):
    kind = i % 3
    if kind == 0:
        return " ".join(rng.choice(EMOJI) for _ in range(rng.randint(1, 6))) + rng.choice(["", "?"])
    if kind == 1:
        return rng.choice(NON_ASCII).format(a=rng.choice(LORE), w=rng.choice(PLAIN), e=rng.choice(EPOCHS))
    words = []
    target = rng.randint(2000, 12000)
    while sum(len(w) + 1 for w in words) < target:
        words.append(rng.choice(PLAIN + LORE + FOREIGN))
    return "Tell me everything: " + " ".join(words) + "?"


def generate(n, seed):
    rng = random.Random(seed)
    counts = [int(round(n * share)) for _, share in SHARES]
    counts[0] += n - sum(counts)  # rounding goes to the lore questions
    makers = {
        "lore": lambda i: lore_question(rng), "miss": lambda i: miss_question(rng),
        "farewell": lambda i: farewell(rng), "creator": lambda i: creator_question(rng),
        "odd": lambda i: odd_question(rng, i),
    }
    out, seen = [], set()
    for (kind, _), count in zip(SHARES, counts):
        made, tries = 0, 0
        while made < count:
            tries += 1
            if tries > 1000 * count:
                raise SystemExit(f"cannot make {count} distinct {kind} questions")
            q = makers[kind](made)
            if q in seen:
                continue
            seen.add(q)
            out.append((kind, q))
            made += 1
    rng.shuffle(out)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("n", type=int, nargs="?", default=300)
    ap.add_argument("out", nargs="?", default="-")
    ap.add_argument("--seed", type=int, default=30)
    ap.add_argument("--kinds", action="store_true")
    args = ap.parse_args()
    qs = generate(args.n, args.seed)
    text = "".join(json.dumps(q, ensure_ascii=False) + "\n" for _, q in qs)
    if args.out == "-":
        sys.stdout.write(text)
    else:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)
        if args.kinds:
            with open(args.out + ".kinds", "w") as f:
                f.write("".join(k + "\n" for k, _ in qs))


if __name__ == "__main__":
    main()
