// Stopping a browser or the agent must leave nothing behind. Their helper
// processes (zygotes, renderers) inherit the parent's standard output and
// error; one that outlives a killed parent keeps those pipes open, and with
// them the test file's process, which then never ends.
//
//   const tree = descendants(child.pid);   // before asking it to stop
//   ... child.kill('SIGTERM'); await exit ...
//   endTree(child, tree);                  // kills what is left, drops the pipes
import { readdirSync, readFileSync } from 'node:fs';

/** CPU ticks per second in /proc's stat files (USER_HZ, 100 on Linux). */
export const TICKS_PER_SECOND = 100;

/**
 * One process from /proc/PID/stat: its state letter, parent, start time and
 * CPU ticks so far (utime + stime); null once it is gone.
 */
export function procStat(pid) {
  const stat = readStat(`/proc/${pid}/stat`);
  return stat && { state: stat.fields[0], ppid: Number(stat.fields[1]), start: stat.fields[19], ticks: stat.ticks };
}

/**
 * The threads of process `pid`: each thread's id, name (as the thread set
 * it, at most 15 bytes) and CPU-seconds so far (`cpu`: to the nanosecond
 * where the kernel keeps scheduler statistics, else from the ticks); null
 * once the process is gone.
 */
export function threadsOf(pid) {
  let tasks;
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return null;
  }
  return tasks.flatMap((tid) => {
    const stat = readStat(`/proc/${pid}/task/${tid}/stat`);
    if (!stat) return [];
    return [{ tid: Number(tid), name: stat.name, cpu: runTime(`/proc/${pid}/task/${tid}/schedstat`) ?? stat.ticks / TICKS_PER_SECOND }];
  });
}

// schedstat: time on a CPU (ns), time waiting for one (ns), time slices.
function runTime(file) {
  try {
    const ns = Number(readFileSync(file, 'utf8').split(' ')[0]);
    return Number.isFinite(ns) ? ns / 1e9 : null;
  } catch {
    return null;
  }
}

function readStat(file) {
  let stat;
  try {
    stat = readFileSync(file, 'utf8');
  } catch {
    return null;
  }
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')), fields, ticks: Number(fields[11]) + Number(fields[12]) };
}

/** pid → procStat(pid) for every process. */
export function processTable() {
  const table = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = procStat(name);
    if (stat) table.set(Number(name), stat);
  }
  return table;
}

/**
 * Every process below `pid`, each with its start time (so a reused pid is
 * never taken for it) and CPU ticks so far.
 */
export function descendants(pid, table = processTable()) {
  const found = [];
  const queue = [pid];
  while (queue.length > 0) {
    const parent = queue.shift();
    for (const [child, { ppid, start, ticks }] of table) {
      if (ppid === parent) {
        found.push({ pid: child, start, ticks });
        queue.push(child);
      }
    }
  }
  return found;
}

/** Kills what is still alive of `tree` and lets go of `child`'s pipes. */
export function endTree(child, tree) {
  for (const { pid, start } of tree) {
    if (procStat(pid)?.start !== start) continue; // gone, or the pid is another's now
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // ended meanwhile
    }
  }
  for (const stream of child?.stdio ?? []) stream?.destroy();
}
