#!/usr/bin/env bash
# search_meetings over 2,000 meetings, against `grep -c` over the same
# transcript files, for a Japanese word and an ASCII word in any case, each
# found in six meetings (every call is checked for them): with transcripts
# of 100 KB each drawn from a pool of sentences, and with the varied
# Japanese text of 20-60 KB each that the list search benchmark uses
# (bench/varied_corpus.mjs). Then the time from spawning quellon-mcp to its
# answer to "initialize", against the same round trip through `cat`.
#
#   bench/mcp_search_bench.sh [path to quellon-mcp]     (default: $QUELLON_BUILD_DIR or build, bin/quellon-mcp)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
server=${1:-${QUELLON_BUILD_DIR:-$root/build}/bin/quellon-mcp}
[ -x "$server" ] || { echo "no server program at $server (build first)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$server" "$work" "$root/bench/varied_corpus.mjs" <<'PY'
import json, os, random, statistics, subprocess, sys, time

server, work, varied_corpus = sys.argv[1], sys.argv[2], sys.argv[3]
meetings_count, transcript_bytes = 2000, 100_000
rng = random.Random(42)

# --- data folders ------------------------------------------------------------
words = ["予算", "見積もり", "スケジュール", "確認", "議題", "次回", "資料", "対応", "検討", "共有", "進捗",
         "課題", "リリース", "テスト", "お客様", "契約", "提案", "API", "Slack", "Q3", "レビュー", "設計"]
speakers = ["田中", "佐藤", "鈴木", "高橋", "SPEAKER_03"]
def sentence():
    return "、".join(rng.choice(words) + rng.choice(["について", "を", "の件で", "は"]) for _ in range(rng.randint(3, 9))) + "。"
pool = [f"{rng.choice(speakers)}: {sentence()}" for _ in range(5000)]
rare_ja, rare_ascii = "蒼鷺プロトコル", "Zephyrine"
rare_line = f"佐藤: {rare_ja} の {rare_ascii} 対応を確認します"
rare_in = set(rng.sample(range(meetings_count), 6))

def pooled_transcript(i):
    """About 100 KB of lines drawn from the pool of 5,000 sentences."""
    lines, size = [], 0
    while size < transcript_bytes:
        line = rng.choice(pool)
        lines.append(line)
        size += len(line.encode()) + 1
    return lines

def varied_transcripts():
    """The list search benchmark's varied Japanese text, 20-60 KB each (bench/varied_corpus.mjs)."""
    folder = os.path.join(work, "varied-corpus")
    subprocess.run(["node", varied_corpus, folder, str(meetings_count)], check=True)
    def make(i):
        with open(os.path.join(folder, f"{i}.txt")) as f:
            return f.read().split("\n")[:-1]
    return make

def data_folder(name, transcript_lines):
    """A data folder of 2,000 meetings whose transcripts `transcript_lines(i)` makes; the rare line in six."""
    data = os.path.join(work, name)
    out = os.path.join(data, "output")
    os.makedirs(out)
    meetings = []
    for i in range(meetings_count):
        lines = transcript_lines(i)
        if i in rare_in:
            lines[rng.randrange(len(lines))] = rare_line
        path = os.path.join(out, f"transcript_{1700000000 + i}.txt")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        summary = "## 概要\n" + "\n".join("- " + sentence() for _ in range(8)) + \
                  "\n## アクションアイテム\n- [ ] **田中** 資料を共有する\n- [x] **佐藤** 見積もりを送る\n"
        meetings.append({"id": f"m{i}", "title": f"定例 {i}", "date": f"2024-{1 + i % 12:02d}-{1 + i % 28:02d} {i:05d}",
                         "status": "done", "participants": [{"name": s} for s in speakers[:3]],
                         "summaryMarkdown": summary, "transcriptPath": path, "folderId": "f1", "audioPath": "/x.m4a"})
    with open(os.path.join(data, "meetings.json"), "w") as f:
        json.dump(meetings, f, ensure_ascii=False)
    with open(os.path.join(data, "folders.json"), "w") as f:
        json.dump([{"id": "f1", "name": "Project"}], f)
    files = sorted(os.path.join(out, n) for n in os.listdir(out))
    sizes = [os.path.getsize(p) for p in files]
    print(f"data ({name}): {meetings_count} meetings, {sum(sizes) / 1e6:.0f} MB of transcripts "
          f"({min(sizes) / 1e3:.0f}-{max(sizes) / 1e3:.0f} KB each), meetings.json "
          f"{os.path.getsize(os.path.join(data, 'meetings.json')) / 1e6:.1f} MB")
    return data, files

corpora = [
    ("100 KB each, lines from a pool of 5,000 sentences",
     data_folder("pooled", pooled_transcript)),
    ("varied Japanese text, 20-60 KB each", data_folder("varied", varied_transcripts())),
]

# --- search against grep -----------------------------------------------------
def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0

def alternated(ours, theirs, runs=7):
    """Median times of both sides, run in turn (which goes first alternates)."""
    ours(); theirs()  # warm the page cache and the process
    a, b = [], []
    for i in range(runs):
        if i % 2 == 0:
            a.append(timed(ours)); b.append(timed(theirs))
        else:
            b.append(timed(theirs)); a.append(timed(ours))
    return statistics.median(a), statistics.median(b)

for corpus, (data, files) in corpora:
    env = dict(os.environ, QUELLON_DATA_DIR=data)
    proc = subprocess.Popen([server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    next_id = 0
    def call(name, arguments):
        global next_id
        next_id += 1
        request = {"jsonrpc": "2.0", "id": next_id, "method": "tools/call", "params": {"name": name, "arguments": arguments}}
        proc.stdin.write((json.dumps(request, ensure_ascii=False) + "\n").encode())
        proc.stdin.flush()
        return json.loads(proc.stdout.readline())

    def search(query, expected):
        """One call; fails unless it found the rare line's meetings."""
        answer = call("search_meetings", {"query": query, "limit": 50})
        result = json.loads(answer["result"]["content"][0]["text"])
        assert len(result["results"]) == expected, result

    for label, query, grep_args in [("Japanese word", rare_ja, ["grep", "-c", rare_ja]),
                                    ("ASCII word, any case", rare_ascii.lower(), ["grep", "-c", "-i", rare_ascii.lower()])]:
        ours, theirs = alternated(lambda: search(query, len(rare_in)),
                                  lambda: subprocess.run(grep_args + files, stdout=subprocess.DEVNULL, check=False))
        print(f"search_meetings ({label}; {corpus}): {ours * 1000:.1f} ms per call; {' '.join(grep_args)}: "
              f"{theirs * 1000:.1f} ms; ratio {ours / theirs:.2f}x (target within 2x)")
    proc.stdin.close()
    proc.wait()

# --- spawn to first answer ---------------------------------------------------
env = dict(os.environ, QUELLON_DATA_DIR=corpora[0][1][0])
init = (json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                    "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                               "clientInfo": {"name": "bench", "version": "0"}}}) + "\n").encode()
def first_answer(argv):
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    p.stdin.write(init)
    p.stdin.flush()
    line = p.stdout.readline()
    elapsed = time.perf_counter() - t0
    p.stdin.close()
    p.wait()
    assert line
    return elapsed
spawn_ours, spawn_base = [], []
for i in range(50):
    order = [(spawn_ours, [server]), (spawn_base, ["cat"])]
    for into, argv in (order if i % 2 == 0 else order[::-1]):
        into.append(first_answer(argv))
ours, base = statistics.median(spawn_ours), statistics.median(spawn_base)
print(f"spawn to initialize answer: median {ours * 1000:.2f} ms (target under 20 ms); "
      f"same round trip through cat: {base * 1000:.2f} ms; ratio {ours / base:.2f}x")
PY
