#!/usr/bin/env bash
# search_meetings over 2,000 meetings with 100 KB transcripts each, against
# `grep -c` over the same transcript files, and the time from spawning
# quellon-mcp to its answer to "initialize", against the same round trip
# through `cat`.
#
#   bench/mcp_search_bench.sh [path to quellon-mcp]     (default: $QUELLON_BUILD_DIR or build, bin/quellon-mcp)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
server=${1:-${QUELLON_BUILD_DIR:-$root/build}/bin/quellon-mcp}
[ -x "$server" ] || { echo "no server program at $server (build first)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$server" "$work" <<'PY'
import json, os, random, statistics, subprocess, sys, time

server, work = sys.argv[1], sys.argv[2]
meetings_count, transcript_bytes = 2000, 100_000
rng = random.Random(42)

# --- data folder -------------------------------------------------------------
words = ["予算", "見積もり", "スケジュール", "確認", "議題", "次回", "資料", "対応", "検討", "共有", "進捗",
         "課題", "リリース", "テスト", "お客様", "契約", "提案", "API", "Slack", "Q3", "レビュー", "設計"]
speakers = ["田中", "佐藤", "鈴木", "高橋", "SPEAKER_03"]
def sentence():
    return "、".join(rng.choice(words) + rng.choice(["について", "を", "の件で", "は"]) for _ in range(rng.randint(3, 9))) + "。"
pool = [f"{rng.choice(speakers)}: {sentence()}" for _ in range(5000)]
rare_ja, rare_ascii = "蒼鷺プロトコル", "Zephyrine"
rare_in = set(rng.sample(range(meetings_count), 6))
out = os.path.join(work, "output")
os.makedirs(out)
meetings = []
for i in range(meetings_count):
    lines, size = [], 0
    while size < transcript_bytes:
        line = rng.choice(pool)
        lines.append(line)
        size += len(line.encode()) + 1
    if i in rare_in:
        lines[rng.randrange(len(lines))] = f"佐藤: {rare_ja} の {rare_ascii} 対応を確認します"
    path = os.path.join(out, f"transcript_{1700000000 + i}.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    summary = "## 概要\n" + "\n".join("- " + sentence() for _ in range(8)) + \
              "\n## アクションアイテム\n- [ ] **田中** 資料を共有する\n- [x] **佐藤** 見積もりを送る\n"
    meetings.append({"id": f"m{i}", "title": f"定例 {i}", "date": f"2024-{1 + i % 12:02d}-{1 + i % 28:02d} {i:05d}",
                     "status": "done", "participants": [{"name": s} for s in speakers[:3]],
                     "summaryMarkdown": summary, "transcriptPath": path, "folderId": "f1", "audioPath": "/x.m4a"})
with open(os.path.join(work, "meetings.json"), "w") as f:
    json.dump(meetings, f, ensure_ascii=False)
with open(os.path.join(work, "folders.json"), "w") as f:
    json.dump([{"id": "f1", "name": "Project"}], f)
files = sorted(os.path.join(out, n) for n in os.listdir(out))
total_mb = sum(os.path.getsize(p) for p in files) / 1e6
print(f"data: {meetings_count} meetings, {total_mb:.0f} MB of transcripts, meetings.json "
      f"{os.path.getsize(os.path.join(work, 'meetings.json')) / 1e6:.1f} MB")

# --- search against grep -----------------------------------------------------
env = dict(os.environ, QUELLON_DATA_DIR=work)
proc = subprocess.Popen([server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
next_id = 0
def call(name, arguments):
    global next_id
    next_id += 1
    request = {"jsonrpc": "2.0", "id": next_id, "method": "tools/call", "params": {"name": name, "arguments": arguments}}
    proc.stdin.write((json.dumps(request, ensure_ascii=False) + "\n").encode())
    proc.stdin.flush()
    return json.loads(proc.stdout.readline())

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

def check_search(query, expected):
    answer = call("search_meetings", {"query": query, "limit": 50})
    result = json.loads(answer["result"]["content"][0]["text"])
    assert len(result["results"]) == expected, result

for label, query, grep_args in [("Japanese word", rare_ja, ["grep", "-c", rare_ja]),
                                ("ASCII word, any case", rare_ascii.lower(), ["grep", "-c", "-i", rare_ascii.lower()])]:
    check_search(query, len(rare_in))
    ours, theirs = alternated(lambda: call("search_meetings", {"query": query, "limit": 50}),
                              lambda: subprocess.run(grep_args + files, stdout=subprocess.DEVNULL, check=False))
    print(f"search_meetings ({label}): {ours * 1000:.1f} ms per call; {' '.join(grep_args)}: "
          f"{theirs * 1000:.1f} ms; ratio {ours / theirs:.2f}x (target within 2x)")
proc.stdin.close()
proc.wait()

# --- spawn to first answer ---------------------------------------------------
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
