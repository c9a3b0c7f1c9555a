import { useEffect } from "react";

export const NOT_FOUND_TITLE = "404: This page could not be found.";

export default function NotFoundPage() {
  useEffect(() => {
    const previous = document.title;
    document.title = NOT_FOUND_TITLE;
    return () => {
      document.title = previous;
    };
  }, []);
  return (
    <div className="fixed inset-0 flex flex-col items-center justify-center bg-white text-black dark:bg-black dark:text-white">
      <div className="flex items-center">
        <h1 className="mr-5 border-r border-current/30 pr-6 text-[24px] font-medium leading-[49px]">404</h1>
        <h2 className="text-[14px] leading-[49px] font-normal">This page could not be found.</h2>
      </div>
    </div>
  );
}
