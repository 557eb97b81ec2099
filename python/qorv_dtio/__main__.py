"""python3 -m qorv_dtio publish SET URL [--overwrite]: a local set uploaded
to a writable URL (fsspec), shards first and the manifest last."""
import argparse
import sys


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m qorv_dtio")
    sub = ap.add_subparsers(dest="command", required=True)
    pub = sub.add_parser("publish", help="upload a local set to a writable URL, the manifest last")
    pub.add_argument("set", help="the set's folder or its manifest.json")
    pub.add_argument("url", help="the set's folder at the destination (file://, s3://, ...)")
    pub.add_argument("--overwrite", action="store_true", help="replace a set already there")
    args = ap.parse_args(argv)
    from . import publish
    try:
        where = publish(args.set, args.url, overwrite=args.overwrite)
    except (OSError, ValueError) as e:
        print(f"python3 -m qorv_dtio publish: {e}", file=sys.stderr)
        return 1
    print(where)
    return 0


if __name__ == "__main__":
    sys.exit(main())
