// A link of limited bandwidth and delay between this process's network
// namespace (the controller's side) and a namespace of its own for the host:
// a tap device on each side, each in a vde_switch, the two switches joined by
// wirefilter, which delays every packet; tc's tbf on each tap shapes its
// sending to the rate with a queue, as a real bottleneck does (a policer
// would only drop). Needs root, vde2 and tc; run it in a namespace of its own
// (the taps and addresses are made in the current one).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';

export const HOST_ADDRESS = '10.77.0.1';
export const CONTROLLER_ADDRESS = '10.77.0.2';
// The ends of the second, unshaped path (a veth pair), with fastPath.
export const FAST_HOST_ADDRESS = '10.78.0.1';
export const FAST_CONTROLLER_ADDRESS = '10.78.0.2';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(test, ms, what) {
  const end = Date.now() + ms;
  while (!test()) {
    if (Date.now() > end) throw new Error(`shaped link: ${what}`);
    await sleep(20);
  }
}

// The tbf of one side: the queue holds `queueMs` at the rate.
function tbf(verb, dev, rate, queueMs, ns) {
  const args = ['qdisc', verb, 'dev', dev, 'root', 'tbf', 'rate', rate, 'burst', '16kb', 'latency', `${queueMs}ms`];
  execFileSync(ns ? 'nsenter' : 'tc', ns ? ['-t', String(ns), '-n', 'tc', ...args] : args);
}

// Sets the link up at `rate` (tc's units, "1mbit") with `delayMs` each way;
// dir is a folder for the switches' sockets. Returns the host's namespace
// (run a command there with wrap()), setRate() and close().
// With fastPath, a second path of neither limit nor delay joins the two
// namespaces too (FAST_HOST_ADDRESS to FAST_CONTROLLER_ADDRESS), and both
// namespaces drop what arrives on a path its source does not belong to
// (strict reverse-path filtering): a packet sent to one path's address from
// the other path's cannot come back, so each ICE pair runs on one path, both
// ways. pinnedPeers() holds a page's peer connections to one of them.
export async function shapedLink({ dir, rate, delayMs, queueMs = 150, fastPath = false }) {
  const procs = [];
  const holder = spawn('unshare', ['-n', 'sleep', 'infinity'], { stdio: 'ignore' });
  procs.push(holder);
  const ns = holder.pid;
  // The holder has its own namespace once unshare has exec'd sleep.
  await until(() => {
    try {
      return execFileSync('readlink', [`/proc/${ns}/ns/net`]).toString() !== execFileSync('readlink', ['/proc/self/ns/net']).toString()
        && execFileSync('cat', [`/proc/${ns}/comm`]).toString().trim() === 'sleep';
    } catch { return false; }
  }, 5000, 'no namespace for the host');
  const swHost = join(dir, 'sw-host');
  const swCtl = join(dir, 'sw-controller');
  procs.push(spawn('nsenter', ['-t', String(ns), '-n', 'vde_switch', '-s', swHost, '-tap', 'taphost'], { stdio: ['pipe', 'ignore', 'ignore'] }));
  procs.push(spawn('vde_switch', ['-s', swCtl, '-tap', 'tapctl'], { stdio: ['pipe', 'ignore', 'ignore'] }));
  await until(() => existsSync(join(swHost, 'ctl')) && existsSync(join(swCtl, 'ctl')), 5000, 'the switches did not start');
  procs.push(spawn('wirefilter', ['-v', `${swHost}:${swCtl}`, '-d', String(delayMs)], { stdio: ['pipe', 'ignore', 'ignore'] }));
  execFileSync('nsenter', ['-t', String(ns), '-n', 'sh', '-c',
    `ip link set lo up && ip addr add ${HOST_ADDRESS}/24 dev taphost && ip link set taphost up`]);
  execFileSync('sh', ['-c', `ip link set lo up && ip addr add ${CONTROLLER_ADDRESS}/24 dev tapctl && ip link set tapctl up`]);
  tbf('add', 'taphost', rate, queueMs, ns);
  tbf('add', 'tapctl', rate, queueMs, null);
  if (fastPath) {
    const strict = 'echo 1 > /proc/sys/net/ipv4/conf/all/rp_filter';
    execFileSync('ip', ['link', 'add', 'fastctl', 'type', 'veth', 'peer', 'name', 'fasthost', 'netns', String(ns)]);
    execFileSync('nsenter', ['-t', String(ns), '-n', 'sh', '-c',
      `ip addr add ${FAST_HOST_ADDRESS}/24 dev fasthost && ip link set fasthost up && ${strict}`]);
    execFileSync('sh', ['-c', `ip addr add ${FAST_CONTROLLER_ADDRESS}/24 dev fastctl && ip link set fastctl up && ${strict}`]);
  }
  // wirefilter joins the switches a moment after it starts.
  await sleep(500);
  return {
    ns,
    // A command and its arguments, to be run in the host's namespace.
    wrap: (cmd, args) => ['nsenter', ['-t', String(ns), '-n', cmd, ...args]],
    setRate(r) {
      tbf('change', 'taphost', r, queueMs, ns);
      tbf('change', 'tapctl', r, queueMs, null);
    },
    close() {
      for (const p of procs.reverse()) try { p.kill('SIGKILL'); } catch {}
    },
  };
}

// An init script for a page (context.addInitScript(pinnedPeers, { remote,
// local })): its peer connections take only the host's candidates of address
// `remote` and give only their own of address `local`, so that with
// shapedLink's fastPath every pair they can form runs on that one path. The
// connections are kept in window.__pcs.
export function pinnedPeers({ remote, local }) {
  const Native = window.RTCPeerConnection;
  // The address of "candidate:FOUNDATION COMPONENT PROTOCOL PRIORITY ADDRESS PORT typ ...".
  const at = (line, want) => line.replace(/^a=/, '').split(' ')[4] === want;
  window.__pcs = [];
  class Pinned extends Native {
    constructor(...args) {
      super(...args);
      window.__pcs.push(this);
    }
    setRemoteDescription(d) {
      if (d?.sdp) {
        const sdp = d.sdp.split(/\r?\n/).filter((l) => !l.startsWith('a=candidate:') || at(l, remote)).join('\r\n');
        return super.setRemoteDescription({ type: d.type, sdp });
      }
      return super.setRemoteDescription(d);
    }
    addIceCandidate(c) {
      if (c?.candidate && !at(c.candidate, remote)) return Promise.resolve();
      return super.addIceCandidate(c);
    }
    set onicecandidate(fn) {
      super.onicecandidate = typeof fn === 'function'
        ? (ev) => { if (!ev.candidate?.candidate || at(ev.candidate.candidate, local)) fn(ev); } : fn;
    }
    get onicecandidate() { return super.onicecandidate; }
  }
  window.RTCPeerConnection = Pinned;
}
