"""`make bench`: every row of bench/scenarios.py in interleaved rounds, then the bridge's
own benchmark (bench_bridge.py). Prints each scenario's table with its ratios and the
conditions of the run, and writes peers.md and peers.json to build/bench/ (or to the
committed bench/results/ with --update-results).

    .venv/bin/python bench/run.py --quick                  # two or three minutes
    .venv/bin/python bench/run.py --rounds 5 --only newest every
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

import common
import scenarios

HERE = pathlib.Path(__file__).resolve().parent
HEADER = [
    "case",
    "implementation",
    "delivery, wake",
    "median",
    "x floor",
    "ours x",
    "quiet rounds",
    "others' CPU",
    "notes",
]


def why_not(row) -> str:
    return (
        f"not installed ({row.needs}): `make bench` installs it"
        if row.needs and not common.have(row.needs)
        else ""
    )


def ratios(rows, sc) -> None:
    """x floor for every row; for a peer, how many times ours is ahead ("ours x", above 1:
    ours is ahead); for a row of ours naming another, its cost over that one's."""

    def worse(x, ref):  # how many times worse x is than ref
        a, b = (x, ref) if sc.lower_is_better else (ref, x)
        return a / b if b else float("inf")

    ok = [r for r in rows if r.result.value() is not None]
    floor = next((r for r in ok if r.who == "floor"), None)
    ours = [r for r in ok if r.who == "ours"]
    for r in ok:
        r.x_floor = worse(r.result.value(), floor.result.value()) if floor else None
        r.ours_x = r.vs = None
        if r.against:
            ref = next((o for o in ours if o.label == r.against), None)
            r.vs = worse(r.result.value(), ref.result.value()) if ref else None
        if r.who != "peer":
            continue
        same = [o for o in ours if o.case == r.case]
        kinds = (
            [o for o in same if o.delivery == r.delivery and o.wake == r.wake],
            [o for o in same if o.delivery == r.delivery],
            [o for o in same if o.wake == r.wake],
            same,
        )
        mine = next((k for k in kinds if k), [])
        if mine:
            best = min(mine, key=lambda o: worse(o.result.value(), r.result.value()))
            r.ours_x, r.compared_with = worse(r.result.value(), best.result.value()), best.label


def goal_line(r) -> str:
    if r.goal is None:
        return ""
    if r.result.value() is None:
        return f"{r.label}: not measured ({r.result.failure or why_not(r)})"
    if r.who == "peer":
        met, figure = (
            r.ours_x is not None and r.ours_x >= r.goal,
            f"ours {r.ours_x or 0:.2f}x ({r.compared_with})",
        )
        return f"{r.label}: {figure}, goal >= {r.goal}x: {'met' if met else 'missed'}"
    if r.against or r.x_floor:
        ref, x = (r.against, r.vs) if r.against else ("floor", r.x_floor)
        met = x is not None and x <= r.goal
        return f"{r.label}: {x or 0:.2f}x {ref}, goal <= {r.goal}x: {'met' if met else 'missed'}"
    x, unit = r.result.value(), scenarios.SCENARIOS[r.scenario].unit
    return f"{r.label}: {x:.3g} {unit}, goal <= {r.goal}: {'met' if x <= r.goal else 'missed'}"


def notes(r) -> str:
    d = r.result.detail()
    out = []
    if "p99" in d:
        out.append(f"p99 {d['p99']:.1f}")
    if "written_per_s" in d and "seen_per_s" not in d and r.result.value():
        out.append(
            f"written {d['written_per_s']:,.1f}/s, seen {min(1, r.result.value() / d['written_per_s']):.0%}"
        )
    if "seen_per_s" in d:
        out.append(f"reader saw {d['seen_per_s']:,.0f}/s")
    if "best_reader" in d:
        out.append(f"fastest reader {d['best_reader']:,.1f}")
    if "reader_cpu" in d:
        out.append(f"reader CPU {100 * d['reader_cpu']:.1f}% of a core")
    if "cpu_per_wake_us" in d:
        out.append(f"{d['cpu_per_wake_us']:.1f} us of CPU per store seen")
    if "unseen" in d:
        out.append(f"{d['seen']} stores seen, {d['unseen']} never seen")
    if "missed" in d:
        out.append(f"{d['read']} read, {d['missed']} missed")
    if r.vs is not None:
        out.append(f"{r.vs:.2f}x {r.against}")
    if r.compared_with:
        out.append(f"ours: {r.compared_with}")
    return "; ".join(out + [r.result.failure or why_not(r)]).strip("; ")


def ratio(x) -> str:
    return "-" if x is None else f"{x:.2f}" if x >= 0.1 else f"{x:.2g}"


def table(rows, sc) -> list[list]:
    def fmt(x):
        return "-" if x is None else f"{x:,.0f}" if x >= 1000 else f"{x:.3g}"

    out = []
    for r in rows:
        res = r.result
        value = res.value()
        quiet = f"{len(res.quiet())}/{len(res.values)}" + (
            " (busy)" if res.values and not res.quiet() else ""
        )
        loads = sorted(res.loads)
        out.append(
            [
                r.case or "-",
                f"{r.who}: {r.label}" if r.who != "ours" else f"ours: {r.label}",
                ", ".join(x for x in (r.delivery, r.wake) if x) or "-",
                "-" if value is None else f"{fmt(value)} {sc.unit}",
                ratio(r.x_floor),
                ratio(r.ours_x),
                quiet if res.values else "-",
                f"{loads[len(loads) // 2]:.2f}" if loads else "-",
                notes(r),
            ]
        )
    return out


def write_results(directory: pathlib.Path, info: dict, done: list, goals: list[str]) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    md = [
        "# velmora against the alternatives",
        "",
        f"{info['cpu_model']}, {info['cores']} cores; Python {info['python']}, Linux {info['kernel']}; "
        f"{info['date']}; rounds: {info['rounds']}, windows of {info['window']} s; load average "
        f"{info['load_average']} before and {info['load_average_after']} after.",
        "",
        f"Medians of quiet rounds (other processes used at most {info['busy_cores']} of a core). "
        "`x floor`: how many times the floor's cost (for rates: the floor's rate over the row's); "
        "`ours x`: how many times ours is ahead of the peer (below 1: the peer is ahead), against our "
        "row of the same case, delivery and wake-up where there is one. bench/README.md says how to read "
        "each.",
    ]
    rows_json = []
    for sc, rows in done:
        md += ["", f"## {sc.title} ({sc.unit})", "", *common.markdown_table(HEADER, table(rows, sc))]
        for r in rows:
            rows_json.append(
                dict(
                    scenario=sc.key,
                    case=r.case,
                    who=r.who,
                    label=r.label,
                    delivery=r.delivery,
                    wake=r.wake,
                    unit=sc.unit,
                    value=r.result.value(),
                    rounds=r.result.values,
                    others_cores=[round(x, 2) for x in r.result.loads],
                    details={k: x for k, x in r.result.detail().items() if k != "_value"},
                    note=r.result.failure or why_not(r),
                )
            )
    md += ["", "## Goals", "", *[f"- {g}" for g in goals], ""]
    (directory / "peers.md").write_text("\n".join(md))
    (directory / "peers.png").unlink(missing_ok=True)  # an earlier harness's chart of other figures
    (directory / "peers.json").write_text(
        json.dumps({"conditions": info, "rows": rows_json, "goals": goals}, indent=1) + "\n"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--quick", action="store_true", help="one round of half-second windows: a look, not figures"
    )
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("VELMORA_BENCH_ROUNDS", "3")))
    parser.add_argument(
        "--window", type=float, default=1.0, help="seconds each row of two processes runs per round"
    )
    parser.add_argument(
        "--only", nargs="+", choices=[*scenarios.SCENARIOS, "bridge"], help="these scenarios only"
    )
    parser.add_argument("--update-results", action="store_true", help="write to bench/results/ (committed)")
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.window = 1, 0.5
    directory = HERE / "results" if args.update_results else HERE.parent / "build" / "bench"
    keys = args.only or [*scenarios.SCENARIOS, "bridge"]
    info = common.conditions(args.rounds)
    info["window"] = args.window
    print(
        f"{info['cpu_model']}, {info['cores']} cores, load average {info['load_average']}; "
        f"{args.rounds} rounds"
    )
    t0, done, goals, tag = time.monotonic(), [], [], f"vb{os.getpid()}"
    for sc in (scenarios.SCENARIOS[k] for k in keys if k != "bridge"):
        rows = [r for r in scenarios.ROWS if r.scenario == sc.key]
        live = [r for r in rows if not why_not(r)]
        window = args.window * sc.window

        def once(row, i, window=window):
            return row.measure(f"{tag}_{id(row) % 100000}_{i}", window)

        common.run_rounds(
            live,
            args.rounds,
            once,
            lambda msg, sc=sc: print(f"  {sc.key}: {msg}", file=sys.stderr, flush=True),
        )
        ratios(rows, sc)
        common.print_table(f"{sc.title} ({sc.unit})", HEADER, table(rows, sc))
        goals += [g for g in map(goal_line, rows) if g]
        done.append((sc, rows))
    info["load_average_after"] = [round(x, 2) for x in os.getloadavg()]
    if done:
        print("\ngoals:\n" + "\n".join(f"  {g}" for g in goals))
        print(
            f"\nload average {info['load_average']} before, {info['load_average_after']} after; "
            f"{args.rounds} rounds"
        )
        write_results(directory, info, done, goals)
        print(f"results in {directory}/peers.{{md,json}} ({time.monotonic() - t0:.0f} s)")
    status = 0
    if "bridge" in keys:
        bridge = [sys.executable, str(HERE / "bench_bridge.py")]
        bridge += ["--seconds", "1", "--rounds", "1"] if args.quick else []
        env = dict(os.environ, VELMORA_BENCH_RESULTS=str(directory))
        status = subprocess.call(bridge, cwd=HERE, env=env)
    sys.exit(status)


if __name__ == "__main__":
    main()
